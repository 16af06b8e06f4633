// What each graph gets, step by step, as a host drives the plug-in: optimised
// (or taken as built), compiled, saved and restored, checked for
// compatibility, then initialised and run on PoCL's CPU device whatever the
// verdict. A graph is either refused at the step the table names, and at
// every later one, or it runs and every output matches the resize as the
// kernels define it, within the verdict's tolerance.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/kernel_verdict.h"
#include "tests/cls/tarvo/linked_services.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "zu/graph.h"

namespace {

using namespace tarvo_test;

// All five exponent bits are set and the fraction is 0x25a, which makes this a half-precision NaN.
// Drive fills every output buffer with it before Execute, so an element the run never writes still
// holds it when the outputs are compared.
constexpr uint16_t SENTINEL = 0x7e5a; // a NaN no kernel computes from finite data

// The enumerators follow the order in which Drive takes the steps, and NOWHERE means the graph
// ran. Compile, save and restore have no enumerator, because no case is meant to fail there: Drive
// expects status 0 from each of them directly.
enum class Refused { OPTIMIZE, COMPATIBILITY, INIT, EXECUTE, NOWHERE };

// The test compares these names instead of the enum values, so a failure prints the two steps as
// words. NOWHERE takes the default branch.
const char* StepName(Refused step)
{
    switch (step) {
        case Refused::OPTIMIZE: return "Optimize";
        case Refused::COMPATIBILITY: return "CheckCompatibility";
        case Refused::INIT: return "Init";
        case Refused::EXECUTE: return "Execute";
        default: return "nowhere";
    }
}

// What NetOutput input k must hold: host input `input` resized.
struct Output {
    // Index into Case::inputs. Drive takes N and C of the expected output from that input, since a
    // resize changes neither.
    int input;
    int outH, outW;
    // Must agree with the align_corners attribute of the resize behind this output, because the
    // expected values are computed from this flag and not from the graph.
    bool alignCorners;
};

using Mutation = std::function<void(zu::ComputeGraph&)>;

// Rows are written as brace lists in field order, so a field inserted in the middle shifts the
// meaning of every value after it in each row of Cases.
struct Case {
    const char* name;
    GraphBuilder graph;
    bool optimise;    // through the optimiser, or taken as built
    Mutation damage;  // applied to the optimised graph, as a stored target may be
    Refused refused;
    // Matched as a substring of a single log record, and looked for only if the graph stops at the
    // step in `refused`.
    const char* reason; // a warning the refusing step logs; nullptr: not looked at
    // Shapes of the host buffers. They may stay empty where the graph is refused before Execute.
    // Some refused cases fill them in all the same, so that a graph wrongly let through would run
    // and have its outputs compared.
    std::vector<Dims> inputs;
    std::vector<Output> outputs;
};

// Gives the extents in N, C, H, W order as the 64-bit shape the graph builder takes, so A becomes
// {1, 3, 8, 8}.
std::vector<int64_t> L(const Dims& d)
{
    return {d.n, d.c, d.h, d.w};
}

// Drive calls `damage` without testing it, and an empty std::function would throw, so undamaged
// cases need a callable that does nothing.
void NoDamage(zu::ComputeGraph&) {}

// Finds the nth node of a type, counting from 0 in the order of GetDirectNodes. If there is none,
// the test is marked failed and a placeholder is returned, so a caller may use the result without
// a null check.
std::shared_ptr<zu::OpDesc> Op(zu::ComputeGraph& g, const std::string& type, int nth = 0)
{
    for (const auto& node : g.GetDirectNodes()) {
        // The order of the two tests matters: nth counts down only on nodes of the right type.
        // With nth = 1 the first match compares 1 with 0 and leaves 0, and the second match is
        // returned.
        if (node->ROLE(NodeSpec).Type() == type && nth-- == 0) {
            return node->GetOpDesc();
        }
    }
    ADD_FAILURE() << "no " << type;
    return std::make_shared<zu::OpDesc>("none", "none");
}

// Goes from type to name through Op and then looks the node up by name, so with several nodes of
// one type it gives the first. The type must occur in the graph, since the lookup result is
// dereferenced.
zu::Node& NodeOf(zu::ComputeGraph& g, const std::string& type)
{
    return *FindNode(g, Op(g, type)->GetName());
}

// Returns a mutation that cuts the edge into input 0 of the first node of `type`. The type is
// captured by value because the lambda is kept in the table and runs long after this call has
// returned.
Mutation DropInEdge(const std::string& type)
{
    return [type](zu::ComputeGraph& g) {
        zu::Node& node = NodeOf(g, type);
        // The walk only notes where the edge starts. The edge is removed after the walk ends, so
        // the edge list does not change while it is being listed.
        zu::Node* src = nullptr;
        int32_t srcIdx = 0;
        (void)node.ROLE(NodeWalker).ListInDataEdges([&](zu::Edge& e) -> zu::GraphStatus {
            if (e.DstIdx() == 0) {
                src = &e.SrcNode();
                srcIdx = e.SrcIdx();
            }
            return 0;
        });
        // ASSERT_NE leaves the lambda alone, not the test: Drive carries on with the graph as it
        // is, and the failure stays recorded.
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(g.ROLE(GraphModifier).RemoveEdge(*src, srcIdx, node, 0), zu::GRAPH_SUCCESS);
    };
}

// The two shapes differ in every extent and in element count (192 against 240), so mixing up two
// inputs cannot go unnoticed by size.
const Dims A = {1, 3, 8, 8};
const Dims B = {2, 5, 6, 4};

// Builds the whole table afresh on each call. The groups run from graphs that must run, through
// graphs found compatible but stopped later, to graphs that must be refused; single refusals sit
// beside the accepted graph they vary.
std::vector<Case> Cases()
{
    std::vector<Case> cases;
    const std::vector<int64_t> a = L(A);
    const std::vector<int64_t> b = L(B);
    // Target shapes keep N and C of their source. a2 doubles both sides of a; a3 shrinks the rows
    // from 8 to 5 while widening the columns from 8 to 11, and b2 goes from 6x4 to 3x7, so rows
    // and columns are scaled by different factors.
    const std::vector<int64_t> a2 = {1, 3, 16, 16};
    const std::vector<int64_t> a3 = {1, 3, 5, 11};
    const std::vector<int64_t> b2 = {2, 5, 3, 7};

    // ---- run, and right --------------------------------------------------
    cases.push_back({"chain", ChainGraph(a, a2), true, NoDamage, Refused::NOWHERE, nullptr, {A}, {{0, 16, 16, false}}});
    cases.push_back({"aligned corners", AlignedChainGraph(a, a3), true, NoDamage, Refused::NOWHERE, nullptr, {A},
        {{0, 5, 11, true}}});
    // The crossing shows in the output list: host output 0 comes from input 1 and holds 2*5*3*7 =
    // 210 elements, while output 1 comes from input 0 and holds 1*3*16*16 = 768.
    cases.push_back({"one Data node with two outputs, crossed into NetOutput", TwoOutputsCrossedGraph(a, b, a2, b2),
        true, NoDamage, Refused::NOWHERE, nullptr, {A, B}, {{1, 3, 7, true}, {0, 16, 16, false}}});
    {
        GraphBuilder g("shared_input");
        g.Node("in", "Data").Out(a)
            .Node("r1", "ResizeBilinear").In(a).Out(a2)
            .Node("r2", "ResizeBilinear").AttrBool("align_corners", true).In(a).Out(a3)
            .Node("out", "NetOutput").In(a2).In(a3).Out(a2).Out(a3)
            .Edge("in", "r1").Edge("in", "r2").Edge("r1", 0, "out", 0).Edge("r2", 0, "out", 1);
        // Both outputs name input 0 but differ in size and in corner alignment, so each resize has
        // to keep its own attributes while sharing the source.
        cases.push_back({"one Data output into two resizes", g, true, NoDamage, Refused::NOWHERE, nullptr, {A},
            {{0, 16, 16, false}, {0, 5, 11, true}}});
    }
    {
        GraphBuilder g("shared_output");
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").In(a).Out(a2)
            .Node("out", "NetOutput").In(a2).In(a2).Out(a2).Out(a2)
            .Edge("in", "rs").Edge("rs", 0, "out", 0).Edge("rs", 0, "out", 1);
        // The host passes two separate buffers, and both must be filled with the same picture;
        // writing just one would leave the sentinel in the other.
        cases.push_back({"one resize output into two NetOutput inputs", g, true, NoDamage, Refused::NOWHERE, nullptr,
            {A}, {{0, 16, 16, false}, {0, 16, 16, false}}});
    }
    {
        // The downscale of an upscale is no single resize: only the first is an output here.
        GraphBuilder g("output_and_consumer");
        // Nothing consumes the output of `down`, so NetOutput has a single input and the case
        // expects a single output.
        g.Node("in", "Data").Out(a)
            .Node("up", "ResizeBilinear").In(a).Out(a2)
            .Node("down", "ResizeBilinear").In(a2).Out(a)
            .Node("out", "NetOutput").In(a2).Out(a2)
            .Edge("in", "up").Edge("up", "down").Edge("up", 0, "out", 0);
        cases.push_back({"a resize output into NetOutput and into another resize", g, true, NoDamage,
            Refused::NOWHERE, nullptr, {A}, {{0, 16, 16, false}}});
    }
    {
        // The trans-op pass adds no cast: the host wants the output in half.
        GraphBuilder g("net_output_type");
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").In(a).Out(a2)
            .Node("out", "NetOutput").In(a2, zu::DT_FLOAT).Out(a2, zu::DT_FLOAT16)
            .Edge("in", "rs").Edge("rs", "out");
        // Drive's buffers hold 16-bit values throughout, which fits the half type on NetOutput's
        // output whatever its input description says.
        cases.push_back({"NetOutput input single precision, output half, no cast", g, true, NoDamage,
            Refused::NOWHERE, nullptr, {A}, {{0, 16, 16, false}}});
    }
    {
        // The pass adds no cast when the NetOutput input is half: the host
        // would read the half result as the single-precision one it asked for.
        GraphBuilder g("wanted_in_float");
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").In(a).Out(a2)
            .Node("out", "NetOutput").In(a2, zu::DT_FLOAT16).Out(a2, zu::DT_FLOAT)
            .Edge("in", "rs").Edge("rs", "out");
        // The refusal turns on NetOutput's output type. The previous case has the two types the
        // other way round and runs.
        cases.push_back({"NetOutput input half, output single precision", g, true, NoDamage, Refused::COMPATIBILITY,
            "output 0 is wanted in data type 0", {A}, {{0, 16, 16, false}}});
    }
    {
        // What the host reads back is NetOutput's output description: a
        // buffer of another size or layout than the Image2Buffer writes would
        // be filled in part, or read along the wrong axes.
        const struct {
            const char* name;
            // The resize yields 1*3*16*16 = 768 elements. {1, 3, 32, 32} asks for 3072 and is
            // refused, {3, 16, 16} is 768 again and passes, and an extent of -1 leaves no count to
            // compare at this point, so it passes too.
            std::vector<int64_t> dims;
            zu::Format format;
            Refused refused;
            const char* reason;
        } wanted[] = {
            {"NetOutput output of more elements than its input", {1, 3, 32, 32}, zu::FORMAT_NCHW,
                Refused::COMPATIBILITY, "output 0 is wanted as 3072 elements, and node"},
            {"NetOutput output wanted in NHWC", a2, zu::FORMAT_NHWC, Refused::COMPATIBILITY,
                "output 0 is wanted in layout"},
            {"NetOutput output of the same elements in another shape", {3, 16, 16}, zu::FORMAT_ND, Refused::NOWHERE,
                nullptr},
            {"NetOutput output with an extent the host fills in later", {1, 3, -1, 16}, zu::FORMAT_NCHW,
                Refused::NOWHERE, nullptr},
        };
        // Every row uses the same graph except for NetOutput's output description. The expected
        // picture also stays 16x16, so the rows that run must give the plain result however the
        // host describes it.
        for (const auto& w : wanted) {
            GraphBuilder g("net_output_wanted");
            g.Node("in", "Data").Out(a)
                .Node("rs", "ResizeBilinear").In(a).Out(a2)
                .Node("out", "NetOutput").In(a2).Out(w.dims, zu::DT_FLOAT16, w.format)
                .Edge("in", "rs").Edge("rs", "out");
            cases.push_back({w.name, g, true, NoDamage, w.refused, w.reason, {A}, {{0, 16, 16, false}}});
        }
    }
    {
        // A resize makes output 0 only; an edge from another output index
        // would read an image nothing writes.
        GraphBuilder g("second_output");
        // Out is called twice on the resize so that output index 1 exists in its description; the
        // edge then takes that index instead of 0.
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").In(a).Out(a2).Out(a2)
            .Node("out", "NetOutput").In(a2).Out(a2)
            .Edge("in", "rs").Edge("rs", 1, "out", 0);
        cases.push_back({"a resize's output 1 into NetOutput", g, true, NoDamage, Refused::COMPATIBILITY,
            "output 1 feeds node", {A}, {{0, 16, 16, false}}});
    }
    cases.push_back({"a resize with a 1-D size Const on input 1", SizeConstGraph(a, a2, zu::DT_FLOAT16), true,
        NoDamage, Refused::NOWHERE, nullptr, {A}, {{0, 16, 16, false}}});
    {
        // The layout is set to ND on every tensor and also in the resize's format attribute. The
        // result must equal that of the NCHW chain.
        GraphBuilder g("nd");
        g.Node("in", "Data").Out(a, zu::DT_FLOAT16, zu::FORMAT_ND)
            .Node("rs", "ResizeBilinear").AttrInt("format", zu::FORMAT_ND).In(a, zu::DT_FLOAT16, zu::FORMAT_ND)
                .Out(a2, zu::DT_FLOAT16, zu::FORMAT_ND)
            .Node("out", "NetOutput").In(a2, zu::DT_FLOAT16, zu::FORMAT_ND).Out(a2, zu::DT_FLOAT16, zu::FORMAT_ND)
            .Edge("in", "rs").Edge("rs", "out");
        cases.push_back({"ND tensors and format attribute", g, true, NoDamage, Refused::NOWHERE, nullptr, {A},
            {{0, 16, 16, false}}});
    }

    // ---- compatible, refused where the executor cannot go on --------------
    {
        // The unknown extent is C, at dimension 1, and it is the same in both shapes. The check
        // lets the graph pass, and Init refuses it, as an image size cannot be worked out without
        // C.
        const std::vector<int64_t> unknown = {1, -1, 8, 8};
        const std::vector<int64_t> unknown2 = {1, -1, 16, 16};
        cases.push_back({"an extent of -1, filled in later by the host", ChainGraph(unknown, unknown2), true, NoDamage,
            Refused::INIT, "input 0 has an unknown extent at dimension 1, so its image size is unknown", {}, {}});
    }
    {
        GraphBuilder g("exempt");
        g.Node("in", "Data").Out(a)
            .Node("k", "Const").Out({2}, zu::DT_INT32, zu::FORMAT_ND)
            .Node("c", "CastT").In(a).Out(a, zu::DT_FLOAT)
            .Node("out", "NetOutput").In(a, zu::DT_FLOAT).In({2}, zu::DT_INT32, zu::FORMAT_ND).Out(a, zu::DT_FLOAT)
                .Out({2}, zu::DT_INT32, zu::FORMAT_ND)
            .Edge("in", "c").Edge("c", 0, "out", 0).Edge("k", 0, "out", 1);
        // Not optimised, so the nodes reach the compiler exactly as listed. The graph has no
        // resize and no conversion node, and the refusal comes at Init, not at the check.
        cases.push_back({"host nodes only, with a 1-D Const", g, false, NoDamage, Refused::INIT,
            "\"op\" \"false, return FAIL.\"", {}, {}});
    }
    {
        GraphBuilder g("not_optimised");
        g.Node("in", "Data").Out(a)
            .Node("b2i", "Buffer2Image").In(a).Out(a)
            .Node("rs", "ResizeBilinear").In(a).Out(a2)
            .Node("i2b", "Image2Buffer").In(a2).Out(a2)
            .Node("out", "NetOutput").In(a2).Out(a2)
            .Edge("in", "b2i").Edge("b2i", "rs").Edge("rs", "i2b").Edge("i2b", "out");
        // The conversion nodes are in place, but the graph skips the optimiser, and Init stops at
        // its demand for a shape list of two entries.
        cases.push_back({"converted by hand, no image shapes yet", g, false, NoDamage, Refused::INIT,
            "\"outShapeList.size() == 2\"", {}, {}});
    }
    // The chain is built in single precision and does go through the optimiser. The message names
    // CastT as the node feeding a Buffer2Image where Init accepts only Data.
    cases.push_back({"casts at both borders (the host runs no cast here)", ChainGraph(a, a2, zu::DT_FLOAT), true,
        NoDamage, Refused::INIT, "of type CastT; only the Data node's buffers are written into a Buffer2Image", {},
        {}});
    {
        // Data output 1 goes to NetOutput with no node between, so no Image2Buffer produces host
        // output 1. Init accepts this, and Execute is the step that refuses it.
        GraphBuilder g("straight");
        g.Node("in", "Data").Out(a).Out(b)
            .Node("rs", "ResizeBilinear").In(a).Out(a2)
            .Node("out", "NetOutput").In(a2).In(b).Out(a2).Out(b)
            .Edge("in", 0, "rs", 0).Edge("rs", 0, "out", 0).Edge("in", 1, "out", 1);
        // The escapes leave a backslash before each quote in the searched text, because the log
        // record holds the condition with its inner quotes escaped. The second output has B's own
        // 6x4 size, as nothing resizes it.
        cases.push_back({"a Data output straight into NetOutput", g, true, NoDamage, Refused::EXECUTE,
            "Type() == \\\"Image2Buffer\\\"", {A, B},
            {{0, 16, 16, false}, {1, 6, 4, false}}});
    }

    // ---- would run wrong: refused ---------------------------------------------
    cases.push_back({"the edge Data -> Buffer2Image dropped", ChainGraph(a, a2), true, DropInEdge("Buffer2Image"),
        Refused::COMPATIBILITY, "input 0 is fed by no edge", {}, {}});
    // The edge is cut after optimisation, so the check meets a graph the optimiser would have seen
    // whole. The node name in the reason tells this case from the one before it, whose message is
    // otherwise alike.
    cases.push_back({"the edge Image2Buffer -> NetOutput dropped", ChainGraph(a, a2), true, DropInEdge("NetOutput"),
        Refused::COMPATIBILITY, "node out: input 0 is fed by no edge", {}, {}});
    // The message names both nodes in graph order, so the text also pins down which of the two is
    // reported as the second.
    cases.push_back({"two Data nodes", TwoDataNodesGraph(a, b, a2, b2), true, NoDamage, Refused::COMPATIBILITY,
        "node y: a second Data node beside node x", {}, {}});
    {
        // Each NetOutput node's input 0 would fill host output 0.
        GraphBuilder g("two_net_outputs");
        g.Node("in", "Data").Out(a).Out(b)
            .Node("rx", "ResizeBilinear").In(a).Out(a2)
            .Node("ry", "ResizeBilinear").In(b).Out(b2)
            .Node("o1", "NetOutput").In(a2).Out(a2)
            .Node("o2", "NetOutput").In(b2).Out(b2)
            .Edge("in", 0, "rx", 0).Edge("in", 1, "ry", 0).Edge("rx", "o1").Edge("ry", "o2");
        cases.push_back({"two NetOutput nodes", g, true, NoDamage, Refused::COMPATIBILITY,
            "node o2: a second NetOutput node beside node o1", {}, {}});
    }
    {
        // H and W grow as in a normal resize, so the change from 1x3 to 2x5 in N and C is the sole
        // reason to refuse.
        GraphBuilder g("changes_n_and_c");
        g.Node("in", "Data").Out({1, 3, 8, 8})
            .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}).Out({2, 5, 16, 16})
            .Node("out", "NetOutput").In({2, 5, 16, 16}).Out({2, 5, 16, 16})
            .Edge("in", "rs").Edge("rs", "out");
        cases.push_back({"a resize that changes N and C", g, true, NoDamage, Refused::COMPATIBILITY,
            "node rs: output 0 is 2x5 in N and C, input 0 1x3; a resize changes only H and W", {}, {}});
    }
    {
        // Extents that would pass for NCHW: only the layout tells.
        GraphBuilder g("nhwc");
        g.Node("in", "Data").Out(a, zu::DT_FLOAT16, zu::FORMAT_NHWC)
            .Node("rs", "ResizeBilinear").In(a, zu::DT_FLOAT16, zu::FORMAT_NHWC)
                .Out(a2, zu::DT_FLOAT16, zu::FORMAT_NHWC)
            .Node("out", "NetOutput").In(a2, zu::DT_FLOAT16, zu::FORMAT_NHWC).Out(a2, zu::DT_FLOAT16, zu::FORMAT_NHWC)
            .Edge("in", "rs").Edge("rs", "out");
        cases.push_back({"NHWC tensors", g, true, NoDamage, Refused::COMPATIBILITY, "layout of output 0 of node in",
            {}, {}});
    }
    {
        // The tensors stay in the default layout and the attribute alone says NHWC, so this
        // refusal rests on the attribute, unlike the one above, which rests on the tensor layout.
        GraphBuilder g("nhwc_attr");
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").AttrInt("format", zu::FORMAT_NHWC).In(a).Out(a2)
            .Node("out", "NetOutput").In(a2).Out(a2)
            .Edge("in", "rs").Edge("rs", "out");
        cases.push_back({"format attribute NHWC", g, true, NoDamage, Refused::COMPATIBILITY,
            "0 has format 1, the kernels take only NCHW (0) and ND (2)", {}, {}});
    }
    {
        GraphBuilder g("format_text");
        g.Node("in", "Data").Out(a)
            .Node("rs", "ResizeBilinear").AttrStr("format", "NHWC").In(a).Out(a2)
            .Node("out", "NetOutput").In(a2).Out(a2)
            .Edge("in", "rs").Edge("rs", "out");
        // Stops at the earliest step: Drive returns straight after Optimize, so nothing is
        // compiled, saved or checked for this graph.
        cases.push_back({"format attribute \"NHWC\" as text", g, true, NoDamage, Refused::OPTIMIZE,
            "node rs: attribute format is not a 32-bit integer", {}, {}});
    }
    {
        // Up and down by one factor, half-pixel centres: every output samples
        // its own source pixel again, so the described result is the input,
        // to a half step. The tensor between is never on the host, but its
        // sizes cut to 32 bits made an 8-row image and a kernel sampling 8 rows.
        const int64_t rows = (int64_t{1} << 32) + 8;
        const struct {
            const char* name;
            // The third row puts the overflow in a product: each extent fits in 32 bits, but 4
            // batches of 2^30 + 2 rows stacked make 2^32 + 8, which cut to 32 bits is 8. Checking
            // the extents one by one would miss it.
            std::vector<int64_t> between;
        } sizes[] = {
            {"a resize to 2^32 + 8 rows and back", {1, 3, rows, 8}},
            {"a resize to 2^32 + 8 columns and back", {1, 3, 8, rows}},
            {"a resize to 2^30 + 2 rows of 4 batches (an image of 2^32 + 8 rows) and back", {4, 1, rows / 4, 8}},
        };
        for (const auto& size : sizes) {
            // Both ends take N and C from the middle shape and are 8x8, so the host buffers stay
            // small however large the tensor between them is.
            const std::vector<int64_t> ends = {size.between[0], size.between[1], 8, 8};
            GraphBuilder g("beyond_32_bits");
            g.Node("in", "Data").Out(ends)
                .Node("up", "ResizeBilinear").In(ends).Out(size.between)
                .Node("down", "ResizeBilinear").In(size.between).Out(ends)
                .Node("out", "NetOutput").In(ends).Out(ends)
                .Edge("in", "up").Edge("up", "down").Edge("down", "out");
            const Dims d = {static_cast<int>(ends[0]), static_cast<int>(ends[1]), 8, 8};
            // Refused at Init, not at the check. The input and output are given so that a graph
            // getting past Init would be run and compared with its own input.
            cases.push_back({size.name, g, true, NoDamage, Refused::INIT, "a size beyond 32 bits", {d},
                {{0, 8, 8, false}}});
        }
    }
    {
        // Read as false it would run the plain resize, not the aligned one the host asked for.
        const struct {
            const char* name;
            // Each setter stores the attribute under the right name with the wrong type, so a
            // reader that looks for a bool and falls back to a default would not notice it.
            std::function<void(zu::OpDesc&)> set;
        } kinds[] = {
            {"align_corners as the integer 1", [](zu::OpDesc& op) { zu::AttrUtils::SetInt(op, "align_corners", 1); }},
            {"align_corners as the text \"true\"",
                [](zu::OpDesc& op) { zu::AttrUtils::SetStr(op, "align_corners", "true"); }},
        };
        for (const auto& kind : kinds) {
            GraphBuilder g = ChainGraph(a, a3);
            kind.set(*g.Op("rs"));
            // The expected output is the aligned one, as that is what the host asked for; a run
            // that fell back to false would be compared with it and differ.
            cases.push_back({kind.name, g, true, NoDamage, Refused::COMPATIBILITY,
                "node rs: attribute align_corners is not a bool", {A}, {{0, 5, 11, true}}});
        }
    }
    return cases;
}

// True if one record contains the text; an empty list gives false. The text must not be null,
// which the caller tests first.
bool Logged(const std::vector<platform::HiLogRecord>& records, const char* text)
{
    for (const auto& r : records) {
        if (r.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The plug-in services are loaded once for the suite and shared, while Drive creates the graph,
// the target and the executor anew for every case.
class GraphVerdict : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Held to the end: the ICD loader then stays mapped after the plug-in
        // closes it at exit, so the leak checker can name what PoCL keeps.
        static void* const icdLoader = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
        (void)icdLoader;
        std::string error;
        ASSERT_EQ(ServicesFromLinkedExports(services_, error), tarvo_tools::ServicesResult::LOADED) << error;
    }

    // The step at which `c` was refused, checking each step's answer.
    Refused Drive(const Case& c)
    {
        std::shared_ptr<zu::ComputeGraph> graph = c.graph.Build();
        // Drive returns a value, so the ASSERT macros, which need a void function, cannot be used
        // here. Each expectation whose failure would lead to a null pointer is followed by a
        // return of its own.
        EXPECT_NE(graph, nullptr);
        if (graph == nullptr) {
            return Refused::OPTIMIZE;
        }
        platform::HiLogCapture capture;
        // Looks for the reason only when the graph stops at the expected step. A stop anywhere
        // else is reported by the comparison in the test body, with no second failure about a
        // missing message.
        const auto expectReason = [&](Refused step) {
            const auto records = capture.Take();
            if (step == c.refused && c.reason != nullptr) {
                EXPECT_TRUE(Logged(records, c.reason)) << StepName(step) << " without \"" << c.reason << "\"\n"
                                                       << DumpRecords(records);
            }
        };
        // The short circuit matters: with `optimise` false the optimiser is not called at all, and
        // the graph goes on as the builder made it.
        if (c.optimise && services_.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
            expectReason(Refused::OPTIMIZE);
            return Refused::OPTIMIZE;
        }
        c.damage(*graph);
        std::shared_ptr<zu::CompiledTarget> target;
        std::shared_ptr<zu::BinObject> bin;
        EXPECT_EQ(services_.compiler->Compile(zu::CompileOptions{}, graph, target, bin), 0U);
        // The target reports its own size, and the buffer is a view of this vector, so `saved`
        // must stay alive and keep its size until the restore below has read it.
        std::vector<uint8_t> saved(target->GetSize());
        zu::BaseBuffer buffer(saved.data(), saved.size());
        EXPECT_EQ(services_.saver->SaveToBuffer(target, buffer), 0U);
        // From here on the restored target is used and never the compiled one, so anything lost in
        // saving shows up as a wrong verdict or a wrong result.
        std::shared_ptr<zu::CompiledTarget> restored;
        EXPECT_EQ(services_.saver->RestoreFromBuffer(buffer, restored), 0U);
        if (restored == nullptr) {
            return Refused::OPTIMIZE;
        }
        // Drops what was logged while optimising, compiling and saving, so that the reason can be
        // found only among the messages of the check itself.
        capture.Take();

        Refused refused = Refused::NOWHERE;
        zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
        const uint32_t checked = services_.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type);
        // Status and type must tell the same story: 0 exactly when the type is COMPATIBLE. The
        // type starts as UNKNOWN, so a helper that returns 0 without setting it fails here.
        EXPECT_EQ(checked == 0, type == zu::COMPATIBLE) << "status " << checked << ", type " << type;
        if (type != zu::COMPATIBLE) {
            EXPECT_EQ(type, zu::INCOMPATIBLE);
            expectReason(Refused::COMPATIBILITY);
            refused = Refused::COMPATIBILITY;
        }
        // A host that never asks gets no run out of an incompatible target either.
        std::shared_ptr<zu::GraphExecutor> executor = services_.factory->CreateGraphExecutor();
        const uint32_t init = executor->Init(zu::ExecutionOptions{}, restored, nullptr);
        // Init is called even after a negative check and must fail as well. The step returned is
        // still the check, since the first refusal is the one the table names.
        if (refused != Refused::NOWHERE) {
            EXPECT_NE(init, 0U) << "Init of an incompatible target";
            return refused;
        }
        if (init != 0) {
            expectReason(Refused::INIT);
            return Refused::INIT;
        }
        // Init may log on its way to success; clearing the capture keeps those records from
        // satisfying a reason expected of Execute.
        capture.Take();

        // These vectors own the data, and `in` and `out` hold pointers into them. All of them are
        // filled before the first pointer is taken and must not be resized until the outputs have
        // been compared.
        std::vector<std::vector<uint16_t>> inputs;
        std::vector<std::vector<uint16_t>> outputs;
        std::vector<zu::BaseBuffer> in;
        std::vector<zu::BaseBuffer> out;
        // A fixed start makes every run repeatable, and counting up gives each input its own data:
        // 500 for the first and 501 for the second. Swapped inputs of one shape would therefore
        // still give different outputs.
        unsigned seed = 500;
        for (const Dims& d : c.inputs) {
            inputs.push_back(RandomHalves(d.Count(), 2.0, seed++));
        }
        for (const Output& o : c.outputs) {
            const Dims d = c.inputs[static_cast<size_t>(o.input)];
            // N and C come from the input, H and W from the expected output: B resized to 3x7
            // needs 2*5*3*7 = 210 elements. The cast on the first factor makes the whole product
            // size_t.
            outputs.emplace_back(static_cast<size_t>(d.n) * d.c * o.outH * o.outW, SENTINEL);
        }
        for (auto& v : inputs) {
            // Buffer lengths are in bytes, two per half: the 192 elements of A make 384.
            in.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
        }
        for (auto& v : outputs) {
            out.emplace_back(reinterpret_cast<uint8_t*>(v.data()), v.size() * sizeof(uint16_t));
        }
        if (executor->Execute(in, out) != 0) {
            expectReason(Refused::EXECUTE);
            return Refused::EXECUTE;
        }
        for (size_t k = 0; k < c.outputs.size(); ++k) {
            const Output& o = c.outputs[k];
            // The reference is computed from the same input values the executor was given. An
            // empty string means that the output matches; otherwise the text becomes the failure
            // message.
            const std::string mismatch = KernelVerdictMismatch(c.inputs[static_cast<size_t>(o.input)],
                inputs[static_cast<size_t>(o.input)], o.outH, o.outW, o.alignCorners, outputs[k]);
            EXPECT_EQ(mismatch, "") << "output " << k;
        }
        EXPECT_EQ(executor->Finalize(), 0U);
        return Refused::NOWHERE;
    }

    // Filled by SetUpTestSuite before the first test and only used afterwards. `inline` lets the
    // member be defined here without a separate definition outside the class.
    inline static tarvo_tools::PluginServices services_;
};

// One test walks the whole table. Failures in Drive are not fatal, so the remaining cases still
// run, and the trace puts the case's name on every failure inside it.
TEST_F(GraphVerdict, EachGraphIsRefusedWhereTheTableSaysOrRunsRight)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Refused refused = Drive(c);
        EXPECT_STREQ(StepName(refused), StepName(c.refused));
    }
}

} // namespace
