// Shared by the compile-side tests of the compiler, saver and compatibility
// helper: a matcher for the check-style log lines, and the whole compile road
// driven through the host's service interfaces only, so that it runs the same
// on in-process objects and on objects handed out by a dlopened libtarvo.so.
#ifndef TESTS_CLS_TARVO_COMPILE_COMPILE_ROAD_SUPPORT_H
#define TESTS_CLS_TARVO_COMPILE_COMPILE_ROAD_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/itf_handle.h"
#include "zu/plugin_interface.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tools/common/plugin_loader.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace tarvo_test {

// Every node's tensors and attributes, the edges, and the graph's own name and attributes.
inline std::string DescribeAll(const zu::ComputeGraph& graph)
{
    std::string text = "graph " + graph.GetName();
    for (const auto& name : graph.GetAttrNames()) {
        text += " " + name + "=" + AttrText(graph, name);
    }
    return text + "\n" + Describe(graph, true);
}

inline std::vector<uint8_t> Serialise(const zu::ComputeGraph& graph)
{
    zu::Buffer buffer;
    if (!graph.ROLE(GraphSerializer).Save(buffer)) {
        ADD_FAILURE() << "host serialiser failed";
        return {};
    }
    return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// A target of this back-end holding graph, as the compiler makes one.
inline std::shared_ptr<zu::CompiledTarget> TargetOf(const std::shared_ptr<zu::ComputeGraph>& graph)
{
    auto target = std::make_shared<tarvo::GPUCompiledTarget>();
    EXPECT_EQ(target->SetComputeGraph(graph), vexa::SUCCESS);
    return target;
}

// `graph` through the exported optimiser and compiler, then saved and
// restored once, as a host keeps it; null when a step fails.
inline std::shared_ptr<zu::CompiledTarget> CompileAndRestore(std::shared_ptr<zu::ComputeGraph> graph)
{
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    GetGraphOptimizerObjs(optimizers);
    GetGraphCompilerObjs(compilers);
    GetCompiledTargetSaverObjs(savers);
    const std::string engine(zu::TAR_VO);
    if (graph == nullptr || optimizers[engine].empty() || !compilers[engine] || !savers[engine] ||
        optimizers[engine][0]->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
        return nullptr;
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (compilers[engine]->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || target == nullptr) {
        return nullptr;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(target->GetSize()));
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    std::shared_ptr<zu::CompiledTarget> restored;
    if (savers[engine]->SaveToBuffer(target, buffer) != 0 || savers[engine]->RestoreFromBuffer(buffer, restored) != 0) {
        return nullptr;
    }
    return restored;
}

// The targets that carry no graph to work on, with the check message each
// gets from a service that needs the graph.
struct MissingGraphCase {
    const char* name;
    std::shared_ptr<zu::CompiledTarget> target;
    const char* message;
};

inline std::vector<MissingGraphCase> MissingGraphCases()
{
    return {
        {"no target", nullptr, "\"compiledTarget\" \"null, return FAIL.\""},
        {"target without graph", std::make_shared<tarvo::GPUCompiledTarget>(), "\"graph\" \"null, return FAIL.\""},
    };
}

// A creating export with a one-object map: it files a new Service under
// "TARVO" beside another engine's entry, and a second call keeps the first.
template <typename Service, typename Interface>
void ExpectFilesOnceUnderTarvo(void (*exportFn)(std::map<std::string, std::shared_ptr<Interface>>&))
{
    std::map<std::string, std::shared_ptr<Interface>> map{{"OTHER", nullptr}};
    exportFn(map);
    ASSERT_EQ(map.size(), 2U);
    const auto first = map["TARVO"];
    ASSERT_NE(dynamic_cast<Service*>(first.get()), nullptr);
    EXPECT_EQ(first.use_count(), 2) << "the map and this copy only";
    exportFn(map);
    EXPECT_EQ(map.size(), 2U);
    EXPECT_EQ(map["TARVO"], first);
    EXPECT_EQ(map["OTHER"], nullptr);
}

// The host's service objects, in-process or from the exports; the compile
// road leaves the executor factory alone.
using CompileServices = tarvo_tools::PluginServices;

struct RoadCase {
    std::string name;
    GraphBuilder graph;
    Names supported;         // CheckSupported before optimisation, in graph order
    Names optimisedTypes;    // node types after optimisation, sorted
    uint32_t verdict;        // compatibility type of the restored target
    // The warning of a verdict 3: "op:<type> not support" for an unsupported
    // node, else the graph rule's message (file graph_rule.cpp, function JudgeNode).
    std::string rejectedType;
    std::string ruleMessage = {};
};

inline std::vector<RoadCase> RoadCases()
{
    const std::vector<int64_t> a = {1, 3, 8, 8};
    const std::vector<int64_t> a2 = {1, 3, 16, 16};
    const std::vector<int64_t> b = {2, 5, 4, 6};
    const std::vector<int64_t> b2 = {2, 5, 7, 3};
    const std::vector<int64_t> a3 = {1, 3, 7, 3};
    std::vector<RoadCase> cases;

    cases.push_back({"chain", ChainGraph(a, a2), {"rs"},
        {"Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    // Several host inputs are the outputs of one Data node.
    GraphBuilder twoInTwoOut("two_in_two_out");
    twoInTwoOut.Node("x", "Data").Out(a).Out(b)
        .Node("rx", "ResizeBilinear").In(a).Out(a2).AttrBool("align_corners", true)
        .Node("ry", "ResizeBilinear").In(b).Out(b2)
        .Node("out", "NetOutput").In(a2).In(b2).Out(a2).Out(b2)
        .Edge("x", 0, "rx", 0).Edge("x", 1, "ry", 0).Edge("rx", 0, "out", 0).Edge("ry", 0, "out", 1);
    cases.push_back({"two_in_two_out", twoInTwoOut, {"rx", "ry"},
        {"Buffer2Image", "Buffer2Image", "Data", "Image2Buffer", "Image2Buffer", "NetOutput", "ResizeBilinear",
            "ResizeBilinear"},
        1, ""});

    // Each Data node's output 0 would bind host input 0.
    cases.push_back({"two_data_nodes", TwoDataNodesGraph(a, b, a2, b2), {"rx", "ry"},
        {"Buffer2Image", "Buffer2Image", "Data", "Data", "Image2Buffer", "Image2Buffer", "NetOutput",
            "ResizeBilinear", "ResizeBilinear"},
        3, "", "node y: a second Data node beside node x; the host's inputs are the outputs of one Data node"});

    GraphBuilder fanOut("fan_out");
    fanOut.Node("in", "Data").Out(a)
        .Node("r1", "ResizeBilinear").In(a).Out(a2)
        .Node("r2", "ResizeBilinear").In(a).Out(a3)
        .Node("out", "NetOutput").In(a2).In(a3).Out(a2).Out(a3)
        .Edge("in", "r1").Edge("in", "r2").Edge("r1", 0, "out", 0).Edge("r2", 0, "out", 1);
    cases.push_back({"one_data_two_consumers", fanOut, {"r1", "r2"},
        {"Buffer2Image", "Buffer2Image", "Data", "Image2Buffer", "Image2Buffer", "NetOutput", "ResizeBilinear",
            "ResizeBilinear"},
        1, ""});

    GraphBuilder straight("straight");
    straight.Node("in", "Data").Out(a).Out(b)
        .Node("rs", "ResizeBilinear").In(a).Out(a2)
        .Node("out", "NetOutput").In(a2).In(b).Out(a2).Out(b)
        .Edge("in", 0, "rs", 0).Edge("rs", 0, "out", 0).Edge("in", 1, "out", 1);
    cases.push_back({"data_straight_to_output", straight, {"rs"},
        {"Buffer2Image", "Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    // Single precision at both borders: casts with src_dtype/dst_dtype travel too.
    GraphBuilder casts("casts");
    casts.Node("in", "Data").Out(a, zu::DT_FLOAT)
        .Node("rs", "ResizeBilinear").In(a).Out(a2)
        .Node("out", "NetOutput").In(a2, zu::DT_FLOAT).Out(a2, zu::DT_FLOAT)
        .Edge("in", "rs").Edge("rs", "out");
    cases.push_back({"casts_at_borders", casts, {"rs"},
        {"Buffer2Image", "CastT", "CastT", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    // The optimiser takes a 3-D resize, the compatibility check does not: the
    // first node it meets is the 3-D conversion before it.
    cases.push_back({"three_d_resize", ChainGraph({3, 8, 8}, {3, 16, 16}), {},
        {"Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 3, "Buffer2Image"});
    return cases;
}

// CheckSupported, Optimize, Compile, GetSize, SaveToBuffer, RestoreFromBuffer and
// CheckCompatibility on one graph; the restored graph must equal the optimised one.
inline void RunRoad(const CompileServices& services, const RoadCase& c)
{
    SCOPED_TRACE("road case " + c.name);
    ASSERT_TRUE(services.store && services.optimizer && services.compiler && services.saver && services.helper);
    std::shared_ptr<zu::ComputeGraph> graph = c.graph.Build();
    ASSERT_NE(graph, nullptr);

    EXPECT_EQ(services.store->CheckSupported(graph), c.supported);

    ASSERT_EQ(services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph), 0U) << Describe(*graph);
    Names types = NodeTypes(*graph);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, c.optimisedTypes) << Describe(*graph);
    EXPECT_EQ(AttrText(*graph, "weight_size"), "0");
    // Every GPU node carries its image shapes, so the comparison below covers them.
    for (const auto& node : graph->GetDirectNodes()) {
        const std::string& type = node->ROLE(NodeSpec).Type();
        const auto op = node->GetOpDesc();
        ASSERT_NE(op, nullptr);
        const bool hasIn = op->HasAttr("InImageShape");
        const bool hasOut = op->HasAttr("OutImageShape");
        if (type == "Buffer2Image") {
            EXPECT_TRUE(hasOut) << node->ROLE(NodeSpec).Name();
        } else if (type == "Image2Buffer") {
            EXPECT_TRUE(hasIn) << node->ROLE(NodeSpec).Name();
        } else if (type == "ResizeBilinear") {
            EXPECT_TRUE(hasIn && hasOut) << node->ROLE(NodeSpec).Name();
        } else if (type == "CastT") {
            EXPECT_TRUE(op->HasAttr("src_dtype") && op->HasAttr("dst_dtype")) << node->ROLE(NodeSpec).Name();
        }
    }
    const std::string optimised = DescribeAll(*graph);
    const std::vector<uint8_t> reference = Serialise(*graph);

    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    ASSERT_EQ(services.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(bin, nullptr);
    const uint64_t size = target->GetSize();
    ASSERT_EQ(size, reference.size());

    std::vector<uint8_t> saved(size);
    zu::BaseBuffer exact(saved.data(), saved.size());
    ASSERT_EQ(services.saver->SaveToBuffer(target, exact), 0U);
    EXPECT_EQ(saved, reference) << "the saved form is the host's serialisation and nothing else";

    std::shared_ptr<zu::CompiledTarget> restored;
    ASSERT_EQ(services.saver->RestoreFromBuffer(exact, restored), 0U);
    ASSERT_NE(restored, nullptr);
    EXPECT_NE(restored, target);
    EXPECT_EQ(restored->GetSize(), size);

    // Read the restored graph back through the interfaces alone: save it again.
    std::vector<uint8_t> resaved(size);
    zu::BaseBuffer again(resaved.data(), resaved.size());
    ASSERT_EQ(services.saver->SaveToBuffer(restored, again), 0U);
    EXPECT_EQ(resaved, saved);
    auto reloaded = zu::ComputeGraph::Make("reloaded");
    ASSERT_NE(reloaded, nullptr);
    ASSERT_TRUE(reloaded->ROLE(GraphSerializer).Load(resaved.data(), resaved.size()));
    EXPECT_EQ(DescribeAll(*reloaded), optimised);

    platform::HiLogCapture capture;
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    const uint32_t status = services.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type);
    const auto records = capture.Take();
    EXPECT_EQ(static_cast<uint32_t>(type), c.verdict) << DumpRecords(records);
    if (c.verdict == 1) {
        EXPECT_EQ(status, 0U);
    } else {
        EXPECT_NE(status, 0U);
        if (c.ruleMessage.empty()) {
            EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", "gpu_compatible_helper.cpp", "operator()",
                "\"op:" + c.rejectedType + " not support\""));
        } else {
            EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", "graph_rule.cpp", "JudgeNode",
                "\"" + c.ruleMessage + "\""))
                << DumpRecords(records);
        }
    }
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_COMPILE_COMPILE_ROAD_SUPPORT_H
