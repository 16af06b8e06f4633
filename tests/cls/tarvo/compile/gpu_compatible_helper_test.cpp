/*
 * Checks the status, the verdict and the log lines that GPUCompatibleHelper::CheckCompatibility
 * gives for a compiled target. A test builds a graph, often the well-formed one from Converted(),
 * may damage it, and wraps it with TargetOf. The verdict variable starts at UNTOUCHED and a
 * HiLogCapture is opened before the call, so that a missing verdict and the logged reason can both
 * be seen. The cases run from hand-made graphs through single changes of a good graph to real
 * optimiser output and targets with no graph.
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

const char HELPER_FILE[] = "gpu_compatible_helper.cpp";
// Verdict variables start from this value, so a call that returns without deciding can be told
// from one that wrote COMPATIBLE or INCOMPATIBLE.
constexpr auto UNTOUCHED = zu::COMPATIBLE_NEED_REBUILD; // a value the helper never writes

// Turns the back-end's debug messages on for one test.
class DebugLevel {
public:
    // The level belongs to the log tag and outlives the test, so the old one is kept here and put
    // back by the destructor, which also runs when a failed ASSERT leaves the test early.
    DebugLevel() : saved_(AI_Log_GetLevel("TARVO"))
    {
        AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
    }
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
GraphBuilder Converted(const std::string& gpuType, std::vector<int64_t> dims, std::vector<int64_t> image = {8, 8},
    std::vector<int64_t> opDims = {})
{
    // With opDims given, only the middle op gets other tensor shapes. {3, 8, 8} between
    // conversions of {1, 3, 8, 8} makes a resize of rank 3, and the edges on both sides of it then
    // join unlike shapes; the rejection expected is still that of the op itself.
    if (opDims.empty()) {
        opDims = dims;
    }
    GraphBuilder b("converted");
    b.Node("in", "Data").Out(dims)
        .Node("b2i", "Buffer2Image").AttrList("OutImageShape", image).In(dims).Out(dims)
        .Node("op", gpuType).AttrList("InImageShape", image).AttrList("OutImageShape", image).In(opDims).Out(opDims)
        .Node("i2b", "Image2Buffer").AttrList("InImageShape", image).In(dims).Out(dims)
        .Node("out", "NetOutput").In(dims).Out(dims)
        .Edge("in", "b2i").Edge("b2i", "op").Edge("op", "i2b").Edge("i2b", "out");
    return b;
}

// The well-formed starting point: one 4-D resize of unchanged size. The tests below rely on its
// node names in, b2i, op, i2b and out.
GraphBuilder Converted()
{
    return Converted("ResizeBilinear", {1, 3, 8, 8});
}

TEST(GPUCompatibleHelper, VerdictPerGraph)
{
    // Data, Const, CastT and NetOutput without any image operator: the helper is expected to let
    // them pass without a single warning.
    GraphBuilder exemptOnly("exempt");
    exemptOnly.Node("in", "Data").Out({1, 4, 2, 2})
        .Node("k", "Const").Out({1, 4, 2, 2})
        .Node("c", "CastT").In({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Node("out", "NetOutput").In({1, 4, 2, 2}).In({1, 4, 2, 2}).Out({1, 4, 2, 2}).Out({1, 4, 2, 2})
        .Edge("in", "c").Edge("c", 0, "out", 0).Edge("k", 0, "out", 1);
    // Add and Sub would both be refused. One expected warning, naming Add, shows that the check
    // stops at the first unsupported node it meets.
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
        size_t warnings;          // the reason naming the node, beside "op:%s not support"
    };
    // The warning counts are exact. The 3-D resize has a definition that rejects its tensors, so a
    // line with the reason comes beside "op:ResizeBilinear not support", which makes 2. Add has no
    // definition to give a reason, so only the "op:Add not support" line comes, which makes 1.
    const Case cases[] = {
        {"4-D resize between conversions", Converted(), zu::COMPATIBLE, nullptr, 0},
        {"3-D resize", Converted("ResizeBilinear", {1, 3, 8, 8}, {8, 8}, {3, 8, 8}), zu::INCOMPATIBLE,
            "ResizeBilinear", 2},
        {"operator without definition", Converted("Add", {1, 3, 8, 8}), zu::INCOMPATIBLE, "Add", 1},
        {"exempt nodes only", exemptOnly, zu::COMPATIBLE, nullptr, 0},
        {"first unsupported node only", twoUnsupported, zu::INCOMPATIBLE, "Add", 1},
    };
    tarvo::GPUCompatibleHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr);
        zu::CompatibilityType type = UNTOUCHED;
        // Opened after Build, so log lines from building the graph cannot enter the count below.
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        const auto records = capture.Take();
        EXPECT_EQ(type, c.verdict) << DumpRecords(records);
        size_t warnings = 0;
        // Warnings are counted whatever file they come from, so an unexpected one from another
        // rule fails the case too.
        for (const auto& r : records) {
            warnings += r.level == HILOG_WARN ? 1 : 0;
        }
        if (c.rejectedType == nullptr) {
            EXPECT_EQ(status, vexa::SUCCESS);
            EXPECT_EQ(warnings, 0U) << DumpRecords(records);
        } else {
            EXPECT_EQ(status, vexa::FAILURE);
            EXPECT_EQ(warnings, c.warnings) << DumpRecords(records);
            EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", HELPER_FILE, "operator()",
                std::string("\"op:") + c.rejectedType + " not support\""));
        }
    }
}

// Nodes are judged by their own definition: an unsupported node that bears
// the name of a supported one is still unsupported.
TEST(GPUCompatibleHelper, SupportIsJudgedPerNodeNotByName)
{
    GraphBuilder builder = Converted();
    // A second resize hangs off the Data node beside the good chain. Its rank 3 is what makes it
    // unsupported, while the 4-D resize "op" stays supported.
    builder.Node("rs3", "ResizeBilinear").In({3, 8, 8}).Out({3, 8, 8}).Edge("in", "rs3");
    auto graph = builder.Build();
    ASSERT_NE(graph, nullptr);
    // Renamed only after Build, because the edges above are given by node name. Were support
    // looked up by name, rs3 could be answered with the verdict of the 4-D resize and pass.
    FindNode(*graph, "rs3")->GetOpDesc()->SetName("op"); // the name of the supported resize
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    platform::HiLogCapture capture;
    EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::FAILURE);
    const auto records = capture.Take();
    EXPECT_EQ(type, zu::INCOMPATIBLE) << DumpRecords(records);
    EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", HELPER_FILE, "operator()", "\"op:ResizeBilinear not support\""));
}

// A graph whose parts disagree, or that binds a host buffer wrong (a damaged
// or made-up saved target), is not compatible, and a warning names the node,
// its input or output and the reason. A graph the executor runs right, or
// refuses itself with a reason at Init, is compatible.
TEST(GPUCompatibleHelper, VerdictPerChangeOfAConvertedGraph)
{
    const char RULE_FILE[] = "graph_rule.cpp";
    const char NODE_FILE[] = "node_rule.cpp";
    using Mutation = std::function<void(zu::ComputeGraph&)>;
    // Hands out the node's own description, not a copy, so what a mutation sets through it is seen
    // by the check.
    auto op = [](zu::ComputeGraph& g, const char* name) { return FindNode(g, name)->GetOpDesc(); };
    // Assigns over the existing description and carries its format and data type along, so a
    // mutation changes the shape and nothing else.
    auto reshape = [](std::shared_ptr<zu::TensorDesc> desc, std::vector<int64_t> dims) {
        *desc = zu::TensorDesc(zu::Shape(std::move(dims)), desc->GetFormat(), desc->GetDataType());
    };
    // ASSERT macros return from the enclosing function, which must return void. Here that is the
    // lambda, so a failed removal is recorded but the case loop still goes on to the check.
    auto cut = [](zu::ComputeGraph& g, const char* src, const char* dst) {
        ASSERT_EQ(g.ROLE(GraphModifier).RemoveEdge(*FindNode(g, src), 0, *FindNode(g, dst), 0), zu::GRAPH_SUCCESS);
    };
    // File, function and message together pin the rule that must speak. For that reason several
    // mutations change both ends of an edge: with one end changed, EdgeEndsAgree would answer
    // before the rule under test.
    struct Case {
        const char* what;
        Mutation mutate;
        const char* file;     // nullptr: compatible
        const char* function;
        const char* message;
    };
    const Case cases[] = {
        // Compatible: nothing the executor needs is wrong.
        {"unchanged", [](zu::ComputeGraph&) {}, nullptr, nullptr, nullptr},
        {"not optimised: no image shapes",
            [&](zu::ComputeGraph& g) {
                // The replacement description is built from name, type and the two tensors only,
                // so assigning it drops InImageShape and OutImageShape. Absent image shapes are
                // accepted; wrong ones, further down, are not.
                for (const char* name : {"b2i", "op", "i2b"}) {
                    auto d = op(g, name);
                    auto copy = std::make_shared<zu::OpDesc>(d->GetName(), d->GetType());
                    copy->AddInputDesc(d->GetInputDesc(0));
                    copy->AddOutputDesc(d->GetOutputDesc(0));
                    *d = *copy;
                }
            },
            nullptr, nullptr, nullptr},
        {"a resize without OutImageShape (refused at Init)",
            [&](zu::ComputeGraph& g) {
                // Same rebuild, but InImageShape is put back, leaving the resize with one of its
                // two image shapes. The helper still answers compatible and leaves the refusal to
                // the executor's Init.
                auto rs = op(g, "op");
                auto copy = std::make_shared<zu::OpDesc>(rs->GetName(), rs->GetType());
                copy->AddInputDesc(rs->GetInputDesc(0));
                copy->AddOutputDesc(rs->GetOutputDesc(0));
                zu::AttrUtils::SetListInt(*copy, "InImageShape", std::vector<int64_t>{8, 8});
                *rs = *copy;
            },
            nullptr, nullptr, nullptr},
        {"a NetOutput output of rank 3",
            [&](zu::ComputeGraph& g) { reshape(op(g, "out")->MutableOutputDesc(0), {3, 8, 8}); }, nullptr, nullptr,
            nullptr},
        {"NetOutput input single precision, output half (no cast wanted)",
            [&](zu::ComputeGraph& g) { op(g, "out")->MutableInputDesc(0)->SetDataType(zu::DT_FLOAT); }, nullptr,
            nullptr, nullptr},
        // Incompatible.
        {"NetOutput input and output single precision without a cast",
            [&](zu::ComputeGraph& g) {
                // Node i2b makes half precision, so a single-precision input disagrees with the
                // edge feeding it. In the accepted case just above, the input is changed in the
                // same way, but the output stays half, which is what i2b delivers.
                op(g, "out")->MutableInputDesc(0)->SetDataType(zu::DT_FLOAT);
                op(g, "out")->MutableOutputDesc(0)->SetDataType(zu::DT_FLOAT);
            },
            RULE_FILE, "EdgeEndsAgree",
            "node out: input 0 does not describe the shape, data type and layout of output 0 of node i2b"},
        // What the host receives is its output's type: half bytes in a buffer it reads as float.
        {"NetOutput input half, output single precision without a cast",
            [&](zu::ComputeGraph& g) { op(g, "out")->MutableOutputDesc(0)->SetDataType(zu::DT_FLOAT); }, RULE_FILE,
            "WantedAsItIsMade",
            "node out: output 0 is wanted in data type 0, and node i2b gives data type 1; nothing converts between "
            "them"},
        {"the edge Data -> Buffer2Image dropped", [&](zu::ComputeGraph& g) { cut(g, "in", "b2i"); }, RULE_FILE,
            "InputsAreFed", "node b2i: input 0 is fed by no edge"},
        {"the edge Image2Buffer -> NetOutput dropped", [&](zu::ComputeGraph& g) { cut(g, "i2b", "out"); }, RULE_FILE,
            "InputsAreFed", "node out: input 0 is fed by no edge"},
        {"a second Data node",
            [&](zu::ComputeGraph& g) {
                // The extra node gets a valid output and no edges: being a second Data node is the
                // only thing wrong with it.
                auto extra = std::make_shared<zu::OpDesc>("in2", "Data");
                extra->AddOutputDesc(op(g, "in")->GetOutputDesc(0));
                ASSERT_NE(g.ROLE(GraphModifier).AddNode(extra), nullptr);
            },
            RULE_FILE, "JudgeNode",
            "node in2: a second Data node beside node in; the host's inputs are the outputs of one Data node"},
        {"a resize that changes C",
            [&](zu::ComputeGraph& g) {
                // The resize output and the i2b input both go to 5 channels, so the edge between
                // them agrees and the resize rule has to object: 1x5 out against 1x3 in.
                reshape(op(g, "op")->MutableOutputDesc(0), {1, 5, 8, 8});
                reshape(op(g, "i2b")->MutableInputDesc(0), {1, 5, 8, 8});
            },
            NODE_FILE, "GpuNodeRunnable",
            "node op: output 0 is 1x5 in N and C, input 0 1x3; a resize changes only H and W"},
        {"NHWC tensors", [&](zu::ComputeGraph& g) { op(g, "b2i")->MutableInputDesc(0)->SetFormat(zu::FORMAT_NHWC); },
            NODE_FILE, "TensorRunnable", "node b2i: input 0 has format 1, the kernels take only NCHW (0) and ND (2)"},
        {"Data taller than the image shapes say",
            [&](zu::ComputeGraph& g) { reshape(op(g, "in")->MutableOutputDesc(0), {1, 3, 65288, 8}); }, RULE_FILE,
            "EdgeEndsAgree", "node b2i: input 0 does not describe the shape, data type and layout of output 0 of node in"},
        {"a conversion whose descriptions and image shape both grew",
            [&](zu::ComputeGraph& g) {
                // The Data output and both tensors of b2i grow together, so the edge into b2i
                // agrees. OutImageShape is left at [8, 8], and that stale attribute is what the
                // expected warning names.
                reshape(op(g, "in")->MutableOutputDesc(0), {1, 3, 65288, 8});
                reshape(op(g, "b2i")->MutableInputDesc(0), {1, 3, 65288, 8});
                reshape(op(g, "b2i")->MutableOutputDesc(0), {1, 3, 65288, 8});
            },
            RULE_FILE, "ImageShapesAreInferred",
            "node b2i: OutImageShape is not the image shape of its tensor descriptions"},
        {"an InImageShape one pixel off",
            [&](zu::ComputeGraph& g) {
                // [8, 9] against the [8, 8] that belongs to 1x3x8x8: the smallest possible
                // difference must be caught.
                zu::AttrUtils::SetListInt(*op(g, "i2b"), "InImageShape", std::vector<int64_t>{8, 9});
            },
            RULE_FILE, "ImageShapesAreInferred",
            "node i2b: InImageShape is not the image shape of its tensor descriptions"},
        {"an image shape in the high bits",
            [&](zu::ComputeGraph& g) {
                // 8 + 2^32 is 4294967304, whose low 32 bits are 8 again. A comparison made after
                // narrowing to 32 bits would take it for the right value, so this case demands the
                // full 64-bit one.
                zu::AttrUtils::SetListInt(*op(g, "op"), "OutImageShape", std::vector<int64_t>{8, 8 + (int64_t{1} << 32)});
            },
            RULE_FILE, "ImageShapesAreInferred",
            "node op: OutImageShape is not the image shape of its tensor descriptions"},
        {"a zero extent on both ends of an edge",
            [&](zu::ComputeGraph& g) {
                // Both ends of the edge get height 0 and so agree with each other; only the check
                // of single extents can find it, at dimension 2 of {1, 3, 0, 8}.
                reshape(op(g, "i2b")->MutableOutputDesc(0), {1, 3, 0, 8});
                reshape(op(g, "out")->MutableInputDesc(0), {1, 3, 0, 8});
            },
            NODE_FILE, "TensorRunnable", "node i2b: output 0 has extent 0 at dimension 2"},
        {"a negative extent in the Data output",
            [&](zu::ComputeGraph& g) { reshape(op(g, "in")->MutableOutputDesc(0), {1, -3, 8, 8}); }, RULE_FILE,
            "EdgeEndsAgree", "node b2i: input 0 does not describe the shape, data type and layout of output 0 of node in"},
        {"a single-precision resize output",
            [&](zu::ComputeGraph& g) { op(g, "op")->MutableOutputDesc(0)->SetDataType(zu::DT_FLOAT); }, NODE_FILE,
            "TensorRunnable", "node op: output 0 has data type 0, the kernels take only half precision (1)"},
        {"an edge into an input without description",
            [&](zu::ComputeGraph& g) {
                // NetOutput describes only input 0, so an edge into input 1 arrives at an input
                // with no tensor description. The next case turns this round.
                ASSERT_EQ(g.ROLE(GraphModifier).AddEdge(*FindNode(g, "in"), 0, *FindNode(g, "out"), 1),
                    zu::GRAPH_SUCCESS);
            },
            RULE_FILE, "EdgeEndsAgree", "node out: input 1 is fed by node in but has no tensor description"},
        {"an edge out of an output without description",
            [&](zu::ComputeGraph& g) {
                // Input 1 of NetOutput is described first, so the missing description is now on
                // the source side: Data has only output 0, and the edge leaves from output 1.
                op(g, "out")->AddInputDesc(op(g, "in")->GetOutputDesc(0));
                ASSERT_EQ(g.ROLE(GraphModifier).AddEdge(*FindNode(g, "in"), 1, *FindNode(g, "out"), 1),
                    zu::GRAPH_SUCCESS);
            },
            RULE_FILE, "EdgeEndsAgree", "node in: output 1 feeds node out but has no tensor description"},
        {"a second NetOutput node",
            [&](zu::ComputeGraph& g) {
                // The second NetOutput copies the input description of the first and is fed by the
                // same i2b output. Its input is therefore fed and agrees with its source, and only
                // the node's existence is left to refuse.
                auto extra = std::make_shared<zu::OpDesc>("out2", "NetOutput");
                extra->AddInputDesc(op(g, "out")->GetInputDesc(0));
                zu::Node* late = g.ROLE(GraphModifier).AddNode(extra);
                ASSERT_NE(late, nullptr);
                ASSERT_EQ(g.ROLE(GraphModifier).AddEdge(*FindNode(g, "i2b"), 0, *late, 0), zu::GRAPH_SUCCESS);
            },
            RULE_FILE, "JudgeNode",
            "node out2: a second NetOutput node beside node out; the host's outputs are the inputs of one NetOutput "
            "node"},
        {"two nodes of one name", [&](zu::ComputeGraph& g) { op(g, "i2b")->SetName("b2i"); }, RULE_FILE, "JudgeNode",
            "node b2i: another node has the same name"},
    };
    tarvo::GPUCompatibleHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a graph of its own, so mutations do not add up and the order of
        // the table does not matter.
        auto graph = Converted().Build();
        ASSERT_NE(graph, nullptr);
        c.mutate(*graph);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        const auto records = capture.Take();
        // A compatible case needs only the status and the verdict; the remaining checks compare
        // the warning, which such a case does not have.
        if (c.file == nullptr) {
            EXPECT_EQ(status, vexa::SUCCESS) << DumpRecords(records);
            EXPECT_EQ(type, zu::COMPATIBLE);
            continue;
        }
        EXPECT_EQ(status, vexa::FAILURE);
        EXPECT_EQ(type, zu::INCOMPATIBLE) << DumpRecords(records);
        EXPECT_TRUE(LoggedOnce(records, HILOG_WARN, "TARVO", c.file, c.function, std::string("\"") + c.message + "\""))
            << DumpRecords(records);
    }
}

// Only GPU nodes are found by name when the graph runs: host nodes may share one.
TEST(GPUCompatibleHelper, HostNodesMayShareAName)
{
    auto graph = Converted().Build();
    ASSERT_NE(graph, nullptr);
    // NetOutput takes the name of the Data node. The same clash between the GPU nodes b2i and i2b
    // is refused in the table above.
    FindNode(*graph, "out")->GetOpDesc()->SetName("in");
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    platform::HiLogCapture capture;
    // The streamed operand is evaluated only when the expectation fails, so the records are taken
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
        tarvo::GPUGraphOptimizer optimizer;
        // Optimising must succeed even for the cases the helper later refuses: a graph the
        // optimiser accepts is not thereby compatible.
        ASSERT_EQ(optimizer.Optimize(zu::GraphOptimizerOptions{}, graph), vexa::SUCCESS);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        const uint32_t status = helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type);
        EXPECT_EQ(static_cast<uint32_t>(type), c.verdict) << DumpRecords(capture.Take()) << Describe(*graph);
        // Verdict 1 goes with SUCCESS. The cases three_d_resize and two_data_nodes carry verdict 3
        // and must return FAILURE as well.
        EXPECT_EQ(status, c.verdict == 1 ? vexa::SUCCESS : vexa::FAILURE);
    }
}

TEST(GPUCompatibleHelper, ExemptNodesAreNamedAtDebugLevel)
{
    auto graph = Converted().Build();
    ASSERT_NE(graph, nullptr);
    tarvo::GPUCompatibleHelper helper;
    zu::CompatibilityType type = UNTOUCHED;
    // Has to stand before the call and live to the end of the test: the lines looked for below are
    // logged at debug level.
    DebugLevel debug;
    platform::HiLogCapture capture;
    ASSERT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, TargetOf(graph), type), vexa::SUCCESS);
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "CheckCompatibility",
        "\"Enter GPU CheckCompatibility\""));
    for (const char* exempt : {"Data", "NetOutput"}) {
        EXPECT_TRUE(LoggedOnce(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
            std::string("\"op:") + exempt + " do not need checksupport\""));
    }
    // The converse of the loop above: GPU nodes go through the real support check, so the line
    // that excuses a node must not appear for them.
    for (const char* tested : {"Buffer2Image", "ResizeBilinear", "Image2Buffer"}) {
        EXPECT_EQ(CountLog(records, HILOG_DEBUG, "TARVO", HELPER_FILE, "operator()",
                      std::string("\"op:") + tested + " do not need checksupport\""),
            0U);
    }
}

TEST(GPUCompatibleHelper, MissingTargetOrGraphFailsWithoutAVerdict)
{
    tarvo::GPUCompatibleHelper helper;
    // Covers a null target and a target that holds no graph. Neither can be judged, so the call
    // must fail and leave the verdict as the caller set it, rather than report INCOMPATIBLE.
    for (const MissingGraphCase& c : MissingGraphCases()) {
        SCOPED_TRACE(c.name);
        zu::CompatibilityType type = UNTOUCHED;
        platform::HiLogCapture capture;
        EXPECT_EQ(helper.CheckCompatibility(zu::CompatibilityOptions{}, c.target, type), vexa::FAILURE);
        EXPECT_EQ(type, UNTOUCHED);
        // These failures are logged as errors under the tag INFRA, not as TARVO warnings, and
        // c.message already contains the quotation marks that other tests here add themselves.
        EXPECT_TRUE(LoggedOnce(capture.Take(), HILOG_ERROR, "INFRA", HELPER_FILE, "CheckCompatibility", c.message));
    }
}

} // namespace
