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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "zu/graph.h"
#include "zu/services.h"

namespace tarvo_test {

// HiLog levels as the sink records them.
constexpr int HILOG_DEBUG = 3;
constexpr int HILOG_WARN = 5;
constexpr int HILOG_ERROR = 6;

inline std::string DumpRecords(const std::vector<platform::HiLogRecord>& records)
{
    std::ostringstream os;
    for (const auto& r : records) {
        os << "\n  [" << r.level << " " << r.tag << "] " << r.text;
    }
    return records.empty() ? std::string("\n  <no records>") : os.str();
}

// True when text is exactly "<file> <func>(<line>)::<message>".
inline bool IsLogLine(const std::string& text, const std::string& file, const std::string& func,
    const std::string& message)
{
    const std::string head = file + " " + func + "(";
    if (text.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t pos = head.size();
    const size_t digits = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    return pos > digits && text.compare(pos, std::string::npos, ")::" + message) == 0;
}

// How many records carry that exact line at that level and tag.
inline size_t CountLog(const std::vector<platform::HiLogRecord>& records, int level, const std::string& tag,
    const std::string& file, const std::string& func, const std::string& message)
{
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const platform::HiLogRecord& r) {
        return r.level == level && r.tag == tag && IsLogLine(r.text, file, func, message);
    }));
}

inline ::testing::AssertionResult LoggedOnce(const std::vector<platform::HiLogRecord>& records, int level,
    const std::string& tag, const std::string& file, const std::string& func, const std::string& message)
{
    const size_t n = CountLog(records, level, tag, file, func, message);
    if (n == 1) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected once, found " << n << ": [" << level << " " << tag << "] "
                                         << file << " " << func << "(N)::" << message << "\nrecords:"
                                         << DumpRecords(records);
}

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

// Data -> ResizeBilinear -> NetOutput, the smallest graph the road takes.
inline GraphBuilder ChainGraph(std::vector<int64_t> inDims = {1, 3, 8, 8}, std::vector<int64_t> outDims = {1, 3, 16, 16})
{
    GraphBuilder b("chain");
    b.Node("in", "Data").Out(inDims)
        .Node("rs", "ResizeBilinear").In(inDims).Out(outDims)
        .Node("out", "NetOutput").In(outDims).Out(outDims)
        .Edge("in", "rs").Edge("rs", "out");
    return b;
}

struct CompileServices {
    std::shared_ptr<zu::OpsKernelInfoStore> store;
    std::shared_ptr<zu::GraphOptimizer> optimizer;
    std::shared_ptr<zu::GraphCompiler> compiler;
    std::shared_ptr<zu::CompiledTargetSaver> saver;
    std::shared_ptr<zu::CompatibleHelper> helper;
};

struct RoadCase {
    std::string name;
    GraphBuilder graph;
    Names supported;         // CheckSupported before optimisation, in graph order
    Names optimisedTypes;    // node types after optimisation, sorted
    uint32_t verdict;        // compatibility type of the restored target
    std::string rejectedType; // type named by the warning when verdict is 3
};

inline std::vector<RoadCase> RoadCases()
{
    const std::vector<int64_t> a = {1, 3, 8, 8};
    const std::vector<int64_t> a2 = {1, 3, 16, 16};
    const std::vector<int64_t> b = {2, 5, 4, 6};
    const std::vector<int64_t> b2 = {2, 5, 7, 3};
    std::vector<RoadCase> cases;

    cases.push_back({"chain", ChainGraph(a, a2), {"rs"},
        {"Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    GraphBuilder twoInTwoOut("two_in_two_out");
    twoInTwoOut.Node("x", "Data").Out(a)
        .Node("y", "Data").Out(b)
        .Node("rx", "ResizeBilinear").In(a).Out(a2).AttrBool("align_corners", true)
        .Node("ry", "ResizeBilinear").In(b).Out(b2)
        .Node("out", "NetOutput").In(a2).In(b2).Out(a2).Out(b2)
        .Edge("x", "rx").Edge("y", "ry").Edge("rx", 0, "out", 0).Edge("ry", 0, "out", 1);
    cases.push_back({"two_in_two_out", twoInTwoOut, {"rx", "ry"},
        {"Buffer2Image", "Buffer2Image", "Data", "Data", "Image2Buffer", "Image2Buffer", "NetOutput",
            "ResizeBilinear", "ResizeBilinear"},
        1, ""});

    GraphBuilder fanOut("fan_out");
    fanOut.Node("in", "Data").Out(a)
        .Node("r1", "ResizeBilinear").In(a).Out(a2)
        .Node("r2", "ResizeBilinear").In(a).Out(b2)
        .Node("out", "NetOutput").In(a2).In(b2).Out(a2).Out(b2)
        .Edge("in", "r1").Edge("in", "r2").Edge("r1", 0, "out", 0).Edge("r2", 0, "out", 1);
    cases.push_back({"one_data_two_consumers", fanOut, {"r1", "r2"},
        {"Buffer2Image", "Buffer2Image", "Data", "Image2Buffer", "Image2Buffer", "NetOutput", "ResizeBilinear",
            "ResizeBilinear"},
        1, ""});

    GraphBuilder straight("straight");
    straight.Node("in", "Data").Out(a)
        .Node("pass", "Data").Out(b)
        .Node("rs", "ResizeBilinear").In(a).Out(a2)
        .Node("out", "NetOutput").In(a2).In(b).Out(a2).Out(b)
        .Edge("in", "rs").Edge("rs", 0, "out", 0).Edge("pass", 0, "out", 1);
    cases.push_back({"data_straight_to_output", straight, {"rs"},
        {"Buffer2Image", "Buffer2Image", "Data", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    // Single precision at both borders: casts with src_dtype/dst_dtype travel too.
    GraphBuilder casts("casts");
    casts.Node("in", "Data").Out(a, zu::DT_FLOAT)
        .Node("rs", "ResizeBilinear").In(a).Out(a2)
        .Node("out", "NetOutput").In(a2, zu::DT_FLOAT).Out(a2, zu::DT_FLOAT)
        .Edge("in", "rs").Edge("rs", "out");
    cases.push_back({"casts_at_borders", casts, {"rs"},
        {"Buffer2Image", "CastT", "CastT", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 1, ""});

    // The optimiser takes a 3-D resize, the compatibility check does not.
    cases.push_back({"three_d_resize", ChainGraph({3, 8, 8}, {3, 16, 16}), {},
        {"Buffer2Image", "Data", "Image2Buffer", "NetOutput", "ResizeBilinear"}, 3, "ResizeBilinear"});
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
        EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", "gpu_compatible_helper.cpp", "operator()",
            "\"op:" + c.rejectedType + " not support\""));
    }
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_COMPILE_COMPILE_ROAD_SUPPORT_H
