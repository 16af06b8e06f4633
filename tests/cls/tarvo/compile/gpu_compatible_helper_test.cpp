/*
 * Checks the verdict, the status and the log lines that the compatibility check gives for a
 * target's graph. Most tests build the small converted graph, some damage it by hand, and then
 * wrap it in a target and pass it in with the verdict preset to a value the helper does not write.
 * A graph is refused either because an operator is unsupported, which the helper logs itself, or
 * because its parts disagree, which the consistency check logs. Both give failure with an
 * incompatible verdict, whereas a missing target or graph gives failure and leaves the verdict
 * unwritten. Where log lines matter, the capture is opened before the call and its records are
 * taken after it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_compatible_helper.h"
#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "hilog_sink.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/compile/compile_road_support.h"

namespace {

using namespace tarvo_test;

// The source file expected in the log records of the helper itself; the consistency messages come
// from another file.
const char HELPER_FILE[] = "gpu_compatible_helper.cpp";
// Used as the starting verdict, it exposes a call that returns without writing one.
constexpr auto UNTOUCHED = zu::COMPATIBLE_NEED_REBUILD; // a value the helper never writes

// Turns the back-end's debug messages on for one test.
class DebugLevel {
public:
    // The old level is read in the initialiser, before the body overwrites it.
    DebugLevel() : saved_(AI_Log_GetLevel("TARVO"))
    {
        AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
    }
    // Runs on an early return from a failed assertion too, so later tests do not inherit the debug
    // level.
    ~DebugLevel()
    {
        AI_Log_SetLevel("TARVO", saved_);
    }

private:
    AI_LogPriority saved_;
};

// Data -> Buffer2Image -> <gpu op> -> Image2Buffer -> NetOutput, the shape of
// an optimised graph, with the image shapes the optimiser writes ([8, 8] for
// the default 1x3x8x8).
GraphBuilder Converted(const std::string& gpuType, std::vector<int64_t> dims, std::vector<int64_t> image = {8, 8})
{
    // Every tensor gets the same dims and every image attribute the same image, so the graph
    // agrees with itself as long as the two fit each other. A caller that passes other dims and
    // keeps the default image must expect a refusal or supply its own.
    GraphBuilder b("converted");
    b.Node("in", "Data").Out(dims)
        .Node("b2i", "Buffer2Image").AttrList("OutImageShape", image).In(dims).Out(dims)
        .Node("op", gpuType).AttrList("InImageShape", image).AttrList("OutImageShape", image).In(dims).Out(dims)
        .Node("i2b", "Image2Buffer").AttrList("InImageShape", image).In(dims).Out(dims)
        .Node("out", "NetOutput").In(dims).Out(dims)
        .Edge("in", "b2i").Edge("b2i", "op").Edge("op", "i2b").Edge("i2b", "out");
    return b;
}

GraphBuilder Converted()
{
    return Converted("ResizeBilinear", {1, 3, 8, 8});
}

TEST(GPUCompatibleHelper, VerdictPerGraph)
{
    // Holds no node that needs a support check: Data, Const, CastT and NetOutput all pass without
    // one.
    GraphBuilder exemptOnly("exempt");
    exemptOnly.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("k", "Const").Out({1, 4, 2, 2})
        .Node("c", "CastT").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).In({1, 4, 2, 2}).Out({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "c").Edge("c", 0, "out", 0).Edge("k", 0, "out", 1);
    // Two operators without a definition in a row. The check stops at the first, so only Add is
    // named and Sub never appears in the log.
    GraphBuilder twoUnsupported("two_unsupported");
    twoUnsupported.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("add", "Add").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("sub", "Sub").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "add").Edge("add", "sub").Edge("sub", "out");

    struct Case {
        const char* name;
        GraphBuilder graph;
        zu::CompatibilityType verdict;
        const char* rejectedType; // nullptr when every node passes
    };
    // In the 3-D row the resize is refused although the conversion before it has the same 3-D
    // tensors. The single warning also shows that an unsupported operator ends the check before
    // consistency is examined, as rank 3 would fail there as well.
    const Case cases[] = {
        {"4-D resize between conversions", Converted(), zu::COMPATIBLE, nullptr},
        {"3-D resize", Converted("ResizeBilinear", {3, 8, 8}), zu::INCOMPATIBLE, "ResizeBilinear"},
        {"operator without definition", Converted("Add", {1, 3, 8, 8}), zu::INCOMPATIBLE, "Add"},
        {"exempt nodes only", exemptOnly, zu::COMPATIBLE, nullptr},
        {"first unsupported node only", twoUnsupported, zu::INCOMPATIBLE, "Add"},
    };
    tarvo::GPUCompatibleHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        const auto records = capture.Take();
        EXPECT_EQ(type, c.verdict) << DumpRecords(records);
        // Counts warnings of every tag and file, so a second complaint about the same graph is
        // caught even when the expected line is present.
        size_t warnings = 0;
        for (const auto& r : records) {
            warnings += r.level == HILOG_WARN ? 1 : 0;
        }
        if (c.rejectedType == nullptr) {
            EXPECT_EQ(status, vexa::SUCCESS);
            EXPECT_EQ(warnings, 0U) << DumpRecords(records);
        } else {
            EXPECT_EQ(status, vexa::FAILURE);
            EXPECT_EQ(warnings, 1U) << DumpRecords(records);
            EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", HELPER_FILE, "operator()",
                std::string("\"op:") + c.rejectedType + " not support\""));
        }
    }
}

// Nodes are judged by their own definition: an unsupported node that bears
// the name of a supported one is still unsupported.
TEST(GPUCompatibleHelper, SupportIsJudgedPerNodeNotByName)
{
    // The extra resize hangs off the Data node beside the normal chain. Its 3-D tensors make it
    // unsupported, while the 4-D resize in the chain stays supported.
    GraphBuilder builder = Converted();
    builder.Node("rs3", "ResizeBilinear").In({3, 8, 8}).Out({3, 8, 8}).Edge("in", "rs3");
    auto graph = builder.Build();
    ASSERT_NE(graph, nullptr);
    // Renamed only after the build, since the builder's edges refer to nodes by name. The graph
    // now has two resizes called op, and a lookup by name could take the supported one for both.
    FindNode(*graph, "rs3")->GetOpDesc()->SetName("op"); // the name of the supported resize
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    platform::HiLogCapture capture;
    EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::FAILURE);
    const auto records = capture.Take();
    EXPECT_EQ(type, zu::INCOMPATIBLE) << DumpRecords(records);
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", HELPER_FILE, "operator()", "\"op:ResizeBilinear not support\""));
}

// A graph whose parts disagree (a damaged or made-up saved target) is not
// compatible, and the message names the node at fault.
TEST(GPUCompatibleHelper, InconsistentGraphsAreIncompatible)
{
    // These refusals are logged by the consistency check and not by the helper, though the helper
    // returns the verdict.
    const char CHECK_FILE[] = "graph_consistency.cpp";
    using Mutation = std::function<void(zu::ComputeGraph&)>;
    auto op = [](zu::ComputeGraph& g, const char* name) { return FindNode(g, name)->GetOpDesc(); };
    // Overwrites the description the graph already holds, keeping format and data type, so that
    // the shape is the only thing that changes.
    auto reshape = [](std::shared_ptr<zu::TensorDesc> desc, std::vector<int64_t> dims) {
        *desc = zu::TensorDesc(zu::Shape(std::move(dims)), desc->GetFormat(), desc->GetDataType());
    };
    // function and message together pin down which check must fire; a graph refused for some other
    // reason does not pass.
    struct Case {
        const char* what;
        Mutation mutate;
        const char* function;
        const char* message;
    };
    // Each row breaks one rule and keeps the checks that could fire earlier satisfied. The
    // mutations hold references to the two helpers above, so they must not outlive this test.
    const Case cases[] = {
        {"Data taller than the image shapes say",
            [&](zu::ComputeGraph& g) { reshape(op(g, "in")->MutableOutputDesc(0), {1, 3, 65288, 8}); },
            "EdgeEndsAgree",
            "node b2i: input 0 does not describe the shape and data type of output 0 of node in"},
        {"a conversion whose descriptions and image shape both grew",
            [&](zu::ComputeGraph& g) {
                // Both ends of the edge change together, so they still agree and the edge check
                // passes. What remains wrong is OutImageShape, still [8, 8] for a tensor now 65288
                // high.
                reshape(op(g, "in")->MutableOutputDesc(0), {1, 3, 65288, 8});
                reshape(op(g, "b2i")->MutableInputDesc(0), {1, 3, 65288, 8});
            },
            "ImageShapesAreInferred", "node b2i: OutImageShape is not the image shape of its tensor descriptions"},
        {"a resize without OutImageShape",
            [&](zu::ComputeGraph& g) {
                auto rs = op(g, "op");
                // The replacement has the same name, type and descriptions and is given
                // InImageShape alone, so the missing OutImageShape is what the check must find.
                auto copy = std::make_shared<zu::OpDesc>(rs->GetName(), rs->GetType());
                copy->AddInputDesc(rs->GetInputDesc(0));
                copy->AddOutputDesc(rs->GetOutputDesc(0));
                zu::AttrUtils::SetListInt(*copy, "InImageShape", std::vector<int64_t>{8, 8});
                *rs = *copy;
            },
            "ImageShapesAreInferred", "node op: OutImageShape is not the image shape of its tensor descriptions"},
        {"an InImageShape one pixel off",
            [&](zu::ComputeGraph& g) {
                // The last entry goes from 8 to 9 while the descriptions stay, so even the
                // smallest difference has to be noticed.
                zu::AttrUtils::SetListInt(*op(g, "i2b"), "InImageShape", std::vector<int64_t>{8, 9});
            },
            "ImageShapesAreInferred", "node i2b: InImageShape is not the image shape of its tensor descriptions"},
        {"an image shape in the high bits",
            [&](zu::ComputeGraph& g) {
                // 8 + 2^32 is 4294967304, whose low 32 bits are 8 again. A comparison that first
                // narrowed the value to 32 bits would see [8, 8] and accept it.
                zu::AttrUtils::SetListInt(*op(g, "op"), "OutImageShape", std::vector<int64_t>{8, 8 + (int64_t{1} << 32)});
            },
            "ImageShapesAreInferred", "node op: OutImageShape is not the image shape of its tensor descriptions"},
        {"a NetOutput output of rank 3",
            [&](zu::ComputeGraph& g) { reshape(op(g, "out")->MutableOutputDesc(0), {3, 8, 8}); },
            "DescsArePositive4D", "node out: output 0 is not 4-D with positive extents"},
        {"a zero extent on both ends of an edge",
            [&](zu::ComputeGraph& g) {
                // Changed on both ends so that the edge still agrees with itself; only the rule
                // that extents are positive is broken.
                reshape(op(g, "i2b")->MutableOutputDesc(0), {1, 3, 0, 8});
                reshape(op(g, "out")->MutableInputDesc(0), {1, 3, 0, 8});
            },
            "DescsArePositive4D", "node i2b: output 0 is not 4-D with positive extents"},
        {"a negative extent in the Data output",
            [&](zu::ComputeGraph& g) { reshape(op(g, "in")->MutableOutputDesc(0), {1, -3, 8, 8}); },
            "DescsArePositive4D", "node in: output 0 is not 4-D with positive extents"},
        {"the two ends of an edge in different data types",
            [&](zu::ComputeGraph& g) { op(g, "op")->MutableOutputDesc(0)->SetDataType(zu::DT_FLOAT); },
            "EdgeEndsAgree",
            "node i2b: input 0 does not describe the shape and data type of output 0 of node op"},
        {"an edge into an input without description",
            [&](zu::ComputeGraph& g) {
                // The new node is created with no tensor description at all, so the edge added
                // below ends at an input 0 that nothing describes.
                auto extra = std::make_shared<zu::OpDesc>("late", "NetOutput");
                zu::Node* late = g.ROLE(GraphModifier).AddNode(extra);
                // A failed assertion leaves only this lambda; the check then runs on the
                // half-changed graph and the loop carries on.
                ASSERT_NE(late, nullptr);
                ASSERT_EQ(g.ROLE(GraphModifier).AddEdge(*FindNode(g, "in"), 0, *late, 0), zu::GRAPH_SUCCESS);
            },
            "EdgeEndsAgree", "node late: input 0 is fed by node in but has no tensor description"},
        {"an edge out of an output without description",
            [&](zu::ComputeGraph& g) {
                auto extra = std::make_shared<zu::OpDesc>("late", "NetOutput");
                // The input side is described properly this time. The fault is the edge below,
                // which starts at output 1 of a node that describes output 0 alone.
                extra->AddInputDesc(op(g, "in")->GetOutputDesc(0));
                zu::Node* late = g.ROLE(GraphModifier).AddNode(extra);
                ASSERT_NE(late, nullptr);
                ASSERT_EQ(g.ROLE(GraphModifier).AddEdge(*FindNode(g, "in"), 1, *late, 0), zu::GRAPH_SUCCESS);
            },
            "EdgeEndsAgree", "node in: output 1 feeds node late but has no tensor description"},
        {"two nodes of one name", [&](zu::ComputeGraph& g) { op(g, "i2b")->SetName("b2i"); }, "operator()",
            "node b2i: another node has the same name"},
    };
    tarvo::GPUCompatibleHelper helper;
    {
        auto graph = Converted().Build();
        ASSERT_NE(graph, nullptr);
        // The undamaged graph must pass first; otherwise the refusals below would prove nothing
        // about the damage done in each case.
        zu::CompatibilityType type = UNTOUCHED;
        ASSERT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::SUCCESS);
        ASSERT_EQ(type, zu::COMPATIBLE) << "the unchanged graph";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, as the mutations change the graph in place and would otherwise
        // pile up.
        auto graph = Converted().Build();
        ASSERT_NE(graph, nullptr);
        c.mutate(*graph);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::FAILURE);
        const auto records = capture.Take();
        EXPECT_EQ(type, zu::INCOMPATIBLE) << DumpRecords(records);
        EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", CHECK_FILE, c.function,
            std::string("\"") + c.message + "\""));
    }
}

// Only GPU nodes are found by name when the graph runs: host nodes may share one.
TEST(GPUCompatibleHelper, HostNodesMayShareAName)
{
    auto graph = Converted().Build();
    ASSERT_NE(graph, nullptr);
    // The Data and the NetOutput node now share a name and the graph is still accepted, unlike the
    // case above where two conversions share one.
    FindNode(*graph, "out")->GetOpDesc()->SetName("in");
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    platform::HiLogCapture capture;
    // The streamed text is evaluated only when the expectation fails, so the records are taken
    // just for the failure message.
    EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::SUCCESS)
        << DumpRecords(capture.Take());
    EXPECT_EQ(type, zu::COMPATIBLE);
}

// The graphs the compile road makes are consistent as they are (the 3-D
// resize is refused as unsupported).
TEST(GPUCompatibleHelper, OptimisedGraphsAreCompatible)
{
    tarvo::GPUCompatibleHelper helper;
    for (const RoadCase& c : RoadCases()) {
        SCOPED_TRACE(c.name);
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr);
        // The optimised graph goes straight into a target, without saving and restoring, so a
        // refusal here comes from the optimiser's output and not from serialisation.
        tarvo::GPUGraphOptimizer optimizer;
        ASSERT_EQ(optimizer.Optimize(zu::GraphOptimizerOptions{}, graph), vexa::SUCCESS);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        // The road cases give the verdict as a number: 1 for a compatible graph, and 3 for the 3-D
        // resize, which the optimiser accepts and this check refuses.
        EXPECT_EQ(static_cast<uint32_t>(type), c.verdict) << DumpRecords(capture.Take()) << Describe(*graph);
        EXPECT_EQ(status, c.verdict == 1 ? vexa::SUCCESS : vexa::FAILURE);
    }
}

// The exempt messages are debug lines, so this test raises the level to see which nodes skip the
// support check and which do not.
TEST(GPUCompatibleHelper, ExemptNodesAreNamedAtDebugLevel)
{
    auto graph = Converted().Build();
    ASSERT_NE(graph, nullptr);
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    // Must be in place before the call, or the debug lines looked for below may not be written.
    DebugLevel debug;
    platform::HiLogCapture capture;
    ASSERT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::SUCCESS);
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "CheckCompatibility",
        "\"Enter GPU CheckCompatibility\""));
    // The graph has one node of each of these types, so each message is due exactly once.
    for (const char* exempt : {"Data", "NetOutput"}) {
        EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
            std::string("\"op:") + exempt + " do not need checksupport\""));
    }
    // These types do go through the support check. Finding them reported as exempt would mean that
    // they are accepted untested.
    for (const char* tested : {"Buffer2Image", "ResizeBilinear", "Image2Buffer"}) {
        EXPECT_EQ(CountLog(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
                      std::string("\"op:") + tested + " do not need checksupport\""),
            0U);
    }
}

// With nothing to judge, the call itself fails. A caller can tell this from a refused graph only
// by the verdict, which keeps the value it had before.
TEST(GPUCompatibleHelper, MissingTargetOrGraphFailsWithoutAVerdict)
{
    tarvo::GPUCompatibleHelper helper;
    for (const MissingGraphCase& c : MissingGraphCases()) {
        SCOPED_TRACE(c.name);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, c.target, type), vexa::FAILURE);
        EXPECT_EQ(type, UNTOUCHED);
        // Logged as an error under the INFRA tag, unlike refusals, which are warnings under TARVO.
        // The message tells the two cases apart: it names compiledTarget when the target is null,
        // and graph when the target is empty.
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", HELPER_FILE, "CheckCompatibility", c.message));
    }
}

} // namespace
