// One saved target taken as a host takes it: restored, checked for
// compatibility, and when compatible initialised and run on the OpenCL
// device, then every output compared with the resize its own restored graph
// describes, as the kernels define it (within tarvo-run's verdict tolerance).
// Shared by the sweeps that feed damaged targets through the plug-in.
#ifndef TESTS_CLS_TARVO_SWEEP_TARGET_OUTCOME_H
#define TESTS_CLS_TARVO_SWEEP_TARGET_OUTCOME_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cls/tarvo/kernel_verdict.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "tools/common/plugin_loader.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"

namespace tarvo_test {

inline constexpr uint16_t OUTCOME_SENTINEL = 0x7e5a; // a NaN no kernel computes from finite data
inline constexpr size_t OUTCOME_SLACK = 4;           // halves after each host output that must stay untouched
inline constexpr uint64_t MAX_HOST_BYTES = uint64_t{1} << 24;

inline std::shared_ptr<zu::ComputeGraph> LoadGraph(const std::vector<uint8_t>& bytes)
{
    auto graph = zu::ComputeGraph::Make("restored");
    if (graph == nullptr || !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size())) {
        return nullptr;
    }
    return graph;
}

inline bool DimsOf(const zu::TensorDesc& desc, Dims& dims)
{
    const std::vector<int64_t>& d = desc.GetShape().GetDims();
    if (d.size() != 4) {
        return false;
    }
    for (int64_t v : d) {
        if (v <= 0 || v > static_cast<int64_t>(MAX_HOST_BYTES)) {
            return false;
        }
    }
    dims = {static_cast<int>(d[0]), static_cast<int>(d[1]), static_cast<int>(d[2]), static_cast<int>(d[3])};
    return dims.Count() * 2 <= MAX_HOST_BYTES;
}

// The host's buffers as an engine sizes them from the graph: input k from
// the Data output k, output k from the NetOutput input k; outputs filled
// with the sentinel and OUTCOME_SLACK halves longer.
struct HostIo {
    std::vector<std::vector<uint16_t>> inputs;
    std::vector<std::vector<uint16_t>> outputs;
    std::vector<Dims> outputDims;
    std::vector<zu::BaseBuffer> in;
    std::vector<zu::BaseBuffer> out;
};

inline bool MakeHostIo(const zu::ComputeGraph& graph, HostIo& io, std::string& why)
{
    for (const auto& node : graph.GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        const auto op = node->GetOpDesc();
        if (type == "Data") {
            for (size_t k = 0; k < op->GetOutputsSize(); ++k) {
                Dims d{};
                if (!DimsOf(op->GetOutputDesc(static_cast<uint32_t>(k)), d)) {
                    why = "a Data output no host buffer can hold";
                    return false;
                }
                if (io.inputs.size() <= k) {
                    io.inputs.resize(k + 1);
                }
                if (io.inputs[k].empty()) {
                    io.inputs[k] = RandomHalves(d.Count(), 1.0, static_cast<unsigned>(40 + k));
                }
            }
        } else if (type == "NetOutput") {
            for (size_t k = 0; k < op->GetInputsSize(); ++k) {
                Dims d{};
                if (!DimsOf(op->GetInputDesc(static_cast<uint32_t>(k)), d)) {
                    why = "a NetOutput input no host buffer can hold";
                    return false;
                }
                if (io.outputs.size() <= k) {
                    io.outputs.resize(k + 1);
                    io.outputDims.resize(k + 1);
                }
                io.outputs[k].assign(d.Count() + OUTCOME_SLACK, OUTCOME_SENTINEL);
                io.outputDims[k] = d;
            }
        }
    }
    for (auto& v : io.inputs) {
        io.in.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
    }
    for (auto& v : io.outputs) {
        io.out.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
    }
    return true;
}

// The producer feeding input `idx` of `node`, with the output it leaves from.
inline bool ProducerOf(const zu::Node& node, int32_t idx, zu::Node*& producer, int32_t& srcIdx)
{
    producer = nullptr;
    (void)node.ROLE(NodeWalker).ListInDataEdges([&](zu::Edge& e) -> zu::GraphStatus {
        if (e.DstIdx() == idx) {
            producer = &e.SrcNode();
            srcIdx = e.SrcIdx();
        }
        return 0;
    });
    return producer != nullptr;
}

// Through the layout conversions, which carry the tensor unchanged.
inline bool SourceThroughConversions(zu::Node*& node, int32_t& srcIdx)
{
    for (int hops = 0; hops < 16; ++hops) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        if (type != "Buffer2Image" && type != "Image2Buffer") {
            return true;
        }
        if (!ProducerOf(*node, 0, node, srcIdx)) {
            return false;
        }
    }
    return false;
}

// Output k of a run against what the restored graph describes for it: the
// resizes its producer chain holds, of the host input that chain starts from.
inline std::string CheckOutput(const zu::ComputeGraph& graph, const HostIo& io, size_t k)
{
    std::shared_ptr<zu::Node> sink;
    for (const auto& node : graph.GetDirectNodes()) {
        if (node->ROLE(NodeSpec).Type() == "NetOutput") {
            sink = node;
        }
    }
    const std::vector<uint16_t>& buffer = io.outputs[k];
    const Dims out = io.outputDims[k];
    const std::vector<uint16_t> tensor(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(out.Count()));
    for (size_t i = out.Count(); i < buffer.size(); ++i) {
        if (buffer[i] != OUTCOME_SENTINEL) {
            return "written past the tensor at half " + std::to_string(i);
        }
    }
    zu::Node* node = nullptr;
    int32_t srcIdx = 0;
    if (sink == nullptr || !ProducerOf(*sink, static_cast<int32_t>(k), node, srcIdx) ||
        !SourceThroughConversions(node, srcIdx)) {
        return "no producer chain";
    }
    struct Stage {
        Dims in;
        Dims out;
        bool alignCorners;
    };
    std::vector<Stage> stages; // from the output back to the input
    while (node->ROLE(NodeSpec).Type() == "ResizeBilinear" && stages.size() < 16) {
        const auto op = node->GetOpDesc();
        Stage s{};
        (void)zu::AttrUtils::GetBool(*op, "align_corners", s.alignCorners);
        if (!DimsOf(op->GetInputDesc(0), s.in) || !DimsOf(op->GetOutputDesc(0), s.out) || s.out.n != s.in.n ||
            s.out.c != s.in.c || (stages.empty() ? out.Count() : stages.back().in.Count()) != s.out.Count()) {
            return "a resize whose descriptions do not make this output";
        }
        stages.push_back(s);
        if (!ProducerOf(*node, 0, node, srcIdx) || !SourceThroughConversions(node, srcIdx)) {
            return "a resize without input";
        }
    }
    if (node->ROLE(NodeSpec).Type() != "Data" || srcIdx < 0 || static_cast<size_t>(srcIdx) >= io.inputs.size()) {
        return "a chain that starts at " + node->ROLE(NodeSpec).Type();
    }
    std::vector<uint16_t> data = io.inputs[static_cast<size_t>(srcIdx)];
    if (stages.empty()) { // no resize: the host input comes through unchanged
        return data == tensor ? "" : "a conversion changed the tensor";
    }
    // Every stage but the last as the kernels define it, the last judged.
    for (size_t i = stages.size(); i-- > 1;) {
        const Stage& s = stages[i];
        if (data.size() != s.in.Count()) {
            return "a resize whose input is not the tensor before it";
        }
        data = tarvo_tools::KernelDefinitionResize({s.in.n, s.in.c, s.in.h, s.in.w}, data, s.out.h, s.out.w,
            s.alignCorners, false);
    }
    const Stage& last = stages.front();
    if (data.size() != last.in.Count()) {
        return "a resize whose input is not the tensor before it";
    }
    return KernelVerdictMismatch(last.in, data, last.out.h, last.out.w, last.alignCorners, tensor);
}

// Where a target's road ended.
struct OutcomeTally {
    size_t total = 0;
    size_t refusedAtRestore = 0;
    size_t incompatible = 0;
    size_t failedInit = 0;
    size_t failedExecute = 0;
    size_t ran = 0;
    size_t ranWrong = 0;
    size_t unrunnable = 0; // initialised, but no host buffer could hold a tensor

    std::string Text() const
    {
        std::ostringstream os;
        os << total << " targets, " << refusedAtRestore << " refused at restore, " << incompatible
           << " incompatible, " << unrunnable << " initialised but beyond any host buffer, " << failedInit
           << " failed Init, " << failedExecute << " failed Execute, " << ran << " ran, " << ranWrong
           << " ran to a wrong result";
        return os.str();
    }

    // Every target ended somewhere, none initialised yet beyond a host buffer,
    // none ran to a wrong result.
    void Expect(const std::vector<std::string>& wrong) const
    {
        EXPECT_EQ(total, refusedAtRestore + incompatible + unrunnable + failedInit + failedExecute + ran);
        EXPECT_EQ(unrunnable, 0U) << Text();
        EXPECT_EQ(ranWrong, 0U) << Text();
        for (size_t i = 0; i < wrong.size() && i < 5; ++i) {
            ADD_FAILURE() << wrong[i];
        }
    }
};

// The road of one saved target; `what` names it in the list of wrong ones.
inline void RunTarget(const tarvo_tools::PluginServices& services, const std::vector<uint8_t>& bytes,
    const std::string& what, OutcomeTally& tally, std::vector<std::string>& wrong)
{
    ++tally.total;
    std::shared_ptr<zu::CompiledTarget> restored;
    std::vector<uint8_t> copy(bytes);
    const zu::BaseBuffer buffer(copy.data(), copy.size());
    if (services.saver->RestoreFromBuffer(buffer, restored) != 0) {
        ++tally.refusedAtRestore;
        return;
    }
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    if (services.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type) != 0) {
        ++tally.incompatible;
        return;
    }
    const std::shared_ptr<zu::ComputeGraph> described = LoadGraph(bytes);
    if (described == nullptr) {
        ADD_FAILURE() << what << ": restored by the saver, not by the host";
        return;
    }
    HostIo io;
    std::string why;
    const bool buffers = MakeHostIo(*described, io, why);
    std::shared_ptr<zu::GraphExecutor> executor = services.factory->CreateGraphExecutor();
    if (executor == nullptr) {
        ADD_FAILURE() << what << ": no graph executor";
        return;
    }
    if (executor->Init(zu::ExecutionOptions{}, restored, nullptr) != 0) {
        ++tally.failedInit;
        (void)executor->Finalize();
        return;
    }
    if (!buffers) {
        ++tally.unrunnable;
        wrong.push_back(what + ": initialised, but " + why);
        return;
    }
    const uint32_t run = executor->Execute(io.in, io.out);
    (void)executor->Finalize();
    if (run != 0) {
        ++tally.failedExecute;
        return;
    }
    ++tally.ran;
    for (size_t k = 0; k < io.outputs.size(); ++k) {
        const std::string mismatch = CheckOutput(*described, io, k);
        if (!mismatch.empty()) {
            ++tally.ranWrong;
            wrong.push_back(what + ", output " + std::to_string(k) + ": " + mismatch);
            return;
        }
    }
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_SWEEP_TARGET_OUTCOME_H
