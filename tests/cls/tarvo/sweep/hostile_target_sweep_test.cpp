// Every single-byte change of a saved 1x3x8x8 -> 16x16 target (each bit
// flipped, the byte set to 0x00, the byte set to 0xff) and every truncation,
// with the payload's CRC written again after the change so that the change
// reaches the graph checks, as it would in a format without a CRC. Each
// mutated target goes through RestoreFromBuffer, CheckCompatibility and, when
// compatible, Init and Execute on PoCL's CPU device. No run may succeed with a
// result other than the resize its own restored graph describes, compared
// with the double-precision reference of that resize.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cls/tarvo/linked_services.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "tools/common/resize_graph.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"

namespace {

using tarvo_test::Dims;

constexpr uint16_t SENTINEL = 0x7e5a; // a NaN no kernel computes from finite data
constexpr size_t SLACK = 4;           // halves after each host output that must stay untouched
constexpr uint64_t MAX_HOST_BYTES = uint64_t{1} << 24;
constexpr size_t LENGTH_OFFSET = 8;   // u64 payload length after magic and version
constexpr size_t LENGTH_SIZE = 8;

struct Mutation {
    enum Kind { FLIP, ZERO, ONES, TRUNCATE } kind;
    size_t pos;
    int bit; // FLIP only

    std::string Describe() const
    {
        const std::string at = std::to_string(pos);
        switch (kind) {
            case FLIP: return "bit " + std::to_string(bit) + " of byte " + at + " flipped";
            case ZERO: return "byte " + at + " set to 0x00";
            case ONES: return "byte " + at + " set to 0xff";
            default: return "truncated to " + at + " bytes";
        }
    }
};

std::vector<Mutation> AllMutations(const std::vector<uint8_t>& saved)
{
    std::vector<Mutation> all;
    for (size_t pos = 0; pos < saved.size(); ++pos) {
        for (int bit = 0; bit < 8; ++bit) {
            all.push_back({Mutation::FLIP, pos, bit});
        }
        if (saved[pos] != 0x00) {
            all.push_back({Mutation::ZERO, pos, 0});
        }
        if (saved[pos] != 0xff) {
            all.push_back({Mutation::ONES, pos, 0});
        }
        all.push_back({Mutation::TRUNCATE, pos, 0});
    }
    return all;
}

// The mutated bytes with the CRC written again. A truncation gets its payload
// length written too (else every one fails on the length alone); a changed
// byte keeps the length field as the change left it.
std::vector<uint8_t> Apply(const Mutation& m, const std::vector<uint8_t>& saved)
{
    std::vector<uint8_t> bytes = saved;
    if (m.kind == Mutation::TRUNCATE) {
        bytes.resize(m.pos);
        (void)zu::GraphSerializer::Reseal(bytes.data(), bytes.size());
        return bytes;
    }
    bytes[m.pos] = m.kind == Mutation::FLIP ? static_cast<uint8_t>(bytes[m.pos] ^ (1U << m.bit))
                                            : (m.kind == Mutation::ZERO ? 0x00 : 0xff);
    const std::vector<uint8_t> length(bytes.begin() + LENGTH_OFFSET, bytes.begin() + LENGTH_OFFSET + LENGTH_SIZE);
    // A changed magic or version is not resealed: Load refuses it as it is.
    if (zu::GraphSerializer::Reseal(bytes.data(), bytes.size())) {
        std::copy(length.begin(), length.end(), bytes.begin() + LENGTH_OFFSET);
    }
    return bytes;
}

// ------------------------------------------------------------ host side ----

std::shared_ptr<zu::ComputeGraph> Load(const std::vector<uint8_t>& bytes)
{
    auto graph = zu::ComputeGraph::Make("restored");
    if (graph == nullptr || !graph->ROLE(GraphSerializer).Load(bytes.data(), bytes.size())) {
        return nullptr;
    }
    return graph;
}

bool DimsOf(const zu::TensorDesc& desc, Dims& dims)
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
// with the sentinel and SLACK halves longer.
struct HostIo {
    std::vector<std::vector<uint16_t>> inputs;
    std::vector<std::vector<uint16_t>> outputs;
    std::vector<Dims> outputDims;
    std::vector<zu::BaseBuffer> in;
    std::vector<zu::BaseBuffer> out;
};

bool MakeHostIo(const zu::ComputeGraph& graph, HostIo& io, std::string& why)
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
                    io.inputs[k] = tarvo_test::RandomHalves(d.Count(), 1.0, static_cast<unsigned>(40 + k));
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
                io.outputs[k].assign(d.Count() + SLACK, SENTINEL);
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
bool ProducerOf(const zu::Node& node, int32_t idx, zu::Node*& producer, int32_t& srcIdx)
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
bool SourceThroughConversions(zu::Node*& node, int32_t& srcIdx)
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
// resize its producer chain holds, of the host input that chain starts from.
std::string CheckOutput(const zu::ComputeGraph& graph, const HostIo& io, size_t k)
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
        if (buffer[i] != SENTINEL) {
            return "written past the tensor at half " + std::to_string(i);
        }
    }
    zu::Node* node = nullptr;
    int32_t srcIdx = 0;
    if (sink == nullptr || !ProducerOf(*sink, static_cast<int32_t>(k), node, srcIdx) ||
        !SourceThroughConversions(node, srcIdx)) {
        return "no producer chain";
    }
    bool alignCorners = false;
    Dims in{};
    if (node->ROLE(NodeSpec).Type() == "ResizeBilinear") {
        const auto op = node->GetOpDesc();
        (void)zu::AttrUtils::GetBool(*op, "align_corners", alignCorners);
        Dims resized{};
        if (!DimsOf(op->GetInputDesc(0), in) || !DimsOf(op->GetOutputDesc(0), resized) || resized.n != in.n ||
            resized.c != in.c || resized.Count() != out.Count()) {
            return "a resize whose descriptions do not make this output";
        }
        if (!ProducerOf(*node, 0, node, srcIdx) || !SourceThroughConversions(node, srcIdx)) {
            return "a resize without input";
        }
    }
    if (node->ROLE(NodeSpec).Type() != "Data" || srcIdx < 0 || static_cast<size_t>(srcIdx) >= io.inputs.size()) {
        return "a chain that starts at " + node->ROLE(NodeSpec).Type();
    }
    const std::vector<uint16_t>& input = io.inputs[static_cast<size_t>(srcIdx)];
    if (in.n == 0) { // no resize: the host input comes through unchanged
        return input == tensor ? "" : "a conversion changed the tensor";
    }
    const tarvo_test::ResizeComparison cmp = tarvo_test::CompareResize(in, input, out.h, out.w, alignCorners, tensor);
    return cmp.ok ? "" : cmp.firstMismatch;
}

// --------------------------------------------------------------- sweep ----

struct Tally {
    size_t total = 0;
    size_t refusedAtRestore = 0;
    size_t incompatible = 0;
    size_t failedInit = 0;
    size_t failedExecute = 0;
    size_t ran = 0;
    size_t ranWrong = 0;
    size_t unchanged = 0;  // the CRC field: written again, so the original target
    size_t unrunnable = 0; // compatible, but no host buffer could hold a tensor
};

class HostileTargetSweep : public ::testing::TestWithParam<bool> {};

TEST_P(HostileTargetSweep, NoMutationRunsToAResultItsGraphDoesNotDescribe)
{
    // Held to the end: the ICD loader then stays mapped after the plug-in
    // closes it at exit, so the leak checker can name (and suppress) what it
    // and PoCL keep for the built programs, which live until exit.
    static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
    (void)icdLoader;
    const bool aligned = GetParam();
    tarvo_tools::PluginServices services;
    std::string error;
    ASSERT_EQ(tarvo_test::ServicesFromLinkedExports(services, error), tarvo_tools::ServicesResult::LOADED) << error;

    // As tarvo-run saves it: "align_corners" only for the aligned mode.
    auto graph = tarvo_tools::ResizeGraph("sweep", {1, 3, 8, 8}, {1, 3, 16, 16},
        aligned ? std::optional<bool>(true) : std::nullopt);
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(services.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    std::vector<uint8_t> saved(target->GetSize());
    zu::BaseBuffer savedBuffer(saved.data(), saved.size());
    ASSERT_EQ(services.saver->SaveToBuffer(target, savedBuffer), 0U);

    Tally tally;
    std::vector<std::string> wrong;
    for (const Mutation& m : AllMutations(saved)) {
        ++tally.total;
        std::vector<uint8_t> bytes = Apply(m, saved);
        tally.unchanged += bytes == saved ? 1 : 0;
        std::shared_ptr<zu::CompiledTarget> restored;
        const zu::BaseBuffer buffer(bytes.data(), bytes.size());
        if (services.saver->RestoreFromBuffer(buffer, restored) != 0) {
            ++tally.refusedAtRestore;
            continue;
        }
        zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
        if (services.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type) != 0) {
            ++tally.incompatible;
            continue;
        }
        const std::shared_ptr<zu::ComputeGraph> described = Load(bytes);
        ASSERT_NE(described, nullptr) << m.Describe() << ": restored by the saver, not by the host";
        HostIo io;
        std::string why;
        if (!MakeHostIo(*described, io, why)) {
            ++tally.unrunnable; // compatible, yet not to be run: a failure below
            wrong.push_back(m.Describe() + ": compatible, but " + why);
            continue;
        }
        std::shared_ptr<zu::GraphExecutor> executor = services.factory->CreateGraphExecutor();
        ASSERT_NE(executor, nullptr);
        if (executor->Init(zu::ExecutionOptions{}, restored, nullptr) != 0) {
            ++tally.failedInit;
            (void)executor->Finalize();
            continue;
        }
        const uint32_t run = executor->Execute(io.in, io.out);
        (void)executor->Finalize();
        if (run != 0) {
            ++tally.failedExecute;
            continue;
        }
        ++tally.ran;
        for (size_t k = 0; k < io.outputs.size(); ++k) {
            const std::string mismatch = CheckOutput(*described, io, k);
            if (!mismatch.empty()) {
                ++tally.ranWrong;
                wrong.push_back(m.Describe() + ", output " + std::to_string(k) + ": " + mismatch);
                break;
            }
        }
    }

    std::ostringstream report;
    report << (aligned ? "aligned" : "plain") << " target of " << saved.size() << " bytes: " << tally.total
           << " mutations, " << tally.refusedAtRestore << " refused at restore, " << tally.incompatible
           << " incompatible, " << tally.unrunnable << " compatible but beyond any host buffer, "
           << tally.failedInit << " failed Init, " << tally.failedExecute
           << " failed Execute, " << tally.ran << " ran (" << tally.unchanged
           << " of them the CRC field, written again), " << tally.ranWrong << " ran to a wrong result";
    std::printf("%s\n", report.str().c_str());
    RecordProperty("mutations", report.str());
    EXPECT_EQ(tally.total, tally.refusedAtRestore + tally.incompatible + tally.unrunnable + tally.failedInit +
        tally.failedExecute + tally.ran);
    EXPECT_EQ(tally.unrunnable, 0U) << report.str();
    EXPECT_GT(tally.ran, tally.unchanged) << "some changed targets must still run";
    EXPECT_EQ(tally.ranWrong, 0U) << report.str();
    for (size_t i = 0; i < wrong.size() && i < 5; ++i) {
        ADD_FAILURE() << wrong[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileTargetSweep, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Aligned" : "Plain"; });

} // namespace
