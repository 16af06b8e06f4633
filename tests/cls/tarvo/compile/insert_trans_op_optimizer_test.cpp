/*
 * Runs the border pass on small declared graphs and compares what it leaves behind: the graph as
 * text, node names and types, edges, and log lines. Inserted nodes are numbered from process-wide
 * counters, so the tables write their names as placeholders. A probe graph is optimised just
 * before the graph under test, and the numbers it received decide what the placeholders expand to.
 * That order matters: a pass run between the probe and the tested graph shifts the names by as
 * many numbers as it takes. The threaded test cannot predict numbers, so it checks uniqueness and
 * totals instead.
 */
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/compile/graph_rule.h"
#include "cls/tarvo/compile/optimizer/insert_trans_op_optimizer.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/compile/graph_builder.h"
#include "tests/cls/tarvo/log_expect.h"

namespace {

using tarvo_test::Describe;
using tarvo_test::EdgeList;
using tarvo_test::GraphBuilder;
using tarvo_test::Lines;

// In the expected texts below, this type is printed as dt=0, because the tensor printer writes the
// enum's integer value.
constexpr zu::DataType F32 = zu::DT_FLOAT;
// Printed as dt=1. It is also the builder's default, so a tensor declared without a type is
// already in the type the pass converts to and gets no cast.
constexpr zu::DataType F16 = zu::DT_FLOAT16;
// Printed as fmt=2. Declaring tensors in this format makes the pass's format changes visible,
// since the nodes around the border end up with format 0 or 1 instead.
constexpr zu::Format ND = zu::FORMAT_ND;

// The numbers the next cast and trans nodes will get. The counters are
// process-wide, so each test learns them from a probe graph of its own.
struct NextNumbers {
    // Number of the next "data_cast_" name. Casts on the input side and on the output side draw
    // from this one sequence.
    int32_t cast;
    // Number of the next "transdata_" name. Buffer2Image and Image2Buffer nodes share this
    // sequence, so a graph with one of each uses two numbers.
    int32_t trans;
};

// Parses the digits behind the prefix and returns the number that follows: "transdata_7" with
// prefix "transdata_" gives 8. The name must have at least one digit after the prefix, as stoi
// throws when it finds none.
int32_t NumberAfter(const std::string& name, const std::string& prefix)
{
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test. It has to be EXPECT: the fatal ASSERT macros return without a value and do
    // not compile in a function that returns one.
    EXPECT_EQ(name.rfind(prefix, 0), 0U) << name;
    return std::stoi(name.substr(prefix.size())) + 1;
}

// Optimises a throwaway graph and reads the numbers from the nodes it gained. The call itself uses
// up one cast number and one trans number, so the result describes what comes after the probe. It
// holds only until the next pass runs anywhere in the process, which is why callers probe directly
// before the pass they test.
NextNumbers Probe()
{
    // Float on the Data output is what makes the pass add a cast; in half precision the graph
    // would gain a Buffer2Image alone and the cast counter would stay unknown. Data wired straight
    // to NetOutput counts as an input edge, so the probe yields exactly one cast and one
    // conversion.
    auto graph = GraphBuilder("probe")
        .Node("d", "Data").Out({1, 1, 1, 1}, F32)
        .Node("o", "NetOutput").In({1, 1, 1, 1}, F32).Out({1, 1, 1, 1}, F32)
        .Edge("d", "o")
        .Build();
    tarvo::InsertTransOpOptimizer pass;
    EXPECT_EQ(pass.Optimize(graph), vexa::SUCCESS);
    // A value of -1 survives if the pass added no node of that kind. The first placeholder then
    // expands to a name such as "data_cast_-1", which does not match a number counted up from
    // zero.
    NextNumbers next{-1, -1};
    // The kind is taken from the node type and the number from its name. Image2Buffer is not
    // looked for, because this graph has no edge that would get one.
    for (const auto& node : graph->GetDirectNodes()) {
        if (node->ROLE(NodeSpec).Type() == "CastT") {
            next.cast = NumberAfter(node->ROLE(NodeSpec).Name(), "data_cast_");
        } else if (node->ROLE(NodeSpec).Type() == "Buffer2Image") {
            next.trans = NumberAfter(node->ROLE(NodeSpec).Name(), "transdata_");
        }
    }
    return next;
}

// {C0}, {C1}... and {T0}, {T1}... stand for the k-th cast and trans node made after the probe.
std::string Expand(std::string text, const NextNumbers& next)
{
    // Ten placeholders of each kind are supported, {C0} to {C9} and {T0} to {T9}. A table entry
    // that needs a higher index must raise this bound, otherwise its placeholder stays in the text
    // and the comparison fails.
    for (int k = 0; k < 10; ++k) {
        // With next.cast 4 and next.trans 9, {C1} maps to "data_cast_5" and {T2} to
        // "transdata_11". The closing brace is part of the key, so a key cannot match the front of
        // a longer one.
        const std::pair<std::string, std::string> keys[] = {
            {"{C" + std::to_string(k) + "}", "data_cast_" + std::to_string(next.cast + k)},
            {"{T" + std::to_string(k) + "}", "transdata_" + std::to_string(next.trans + k)},
        };
        for (const auto& [key, name] : keys) {
            // A placeholder occurs several times in one description, once in its node line and
            // again in the edge lines, so the search repeats until none is left. It ends because
            // the inserted name has no braces and cannot form the key again.
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, key.size(), name);
            }
        }
    }
    return text;
}

// One row of the rewrite table: a declaration to build and the text the graph must have after the
// pass.
struct RewriteCase {
    // Appended to each assertion of the loop, so a failure names its row.
    const char* what;
    // Held as a declaration and not as a built graph. Copies of a builder share their op
    // descriptions, but Build clones these into the graph, so the pass's edits do not reach the
    // table.
    GraphBuilder graph;
    const char* expected; // Describe() of the result, with placeholders
};

// The rows cover input and output edges in half and float, several inputs or outputs, a shared
// Data output, Data feeding NetOutput directly, and a graph with no border. Numbers in the
// expected texts follow the order in which the pass rewrites edges: input edges first, then output
// edges, with a cast and its conversion made together.
std::vector<RewriteCase> RewriteCases()
{
    // Describe lists only the attributes named in CompileAttrs, so a "format" set on a resize does
    // not show up in its line; it shows through the fmt values. In the second row, format 1 turns
    // the Data output from fmt=2 to fmt=1, as the added cast re-formats the description it reads.
    // In the first row there is no cast, and the Data output keeps fmt=2.
    return {
        {"Data -> ResizeBilinear -> NetOutput, half precision; no format attribute gives format 0",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8}, F16, ND)
                .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}, F16, ND).Out({1, 3, 16, 16}, F16, ND)
                .Node("out", "NetOutput").In({1, 3, 16, 16}, F16, ND).Out({1, 3, 16, 16}, F16, ND)
                .Edge("in", "rs").Edge("rs", "out"),
            "node in:Data out=[1,3,8,8] dt=1 fmt=2\n"
            "node {T0}:Buffer2Image in=[1,3,8,8] dt=1 fmt=0 out=[1,3,8,8] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "node {T1}:Image2Buffer in=[1,3,16,16] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,3,16,16] dt=1 fmt=2 out=[1,3,16,16] dt=1 fmt=2\n"
            "edge in:0->{T0}:0\n"
            "edge {T0}:0->rs:0\n"
            "edge rs:0->{T1}:0\n"
            "edge {T1}:0->out:0\n"},
        {"the same in float, with the neighbour's format 1: casts on both sides",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8}, F32, ND)
                .Node("rs", "ResizeBilinear").AttrInt("format", 1)
                    .In({1, 3, 8, 8}, F32, ND).Out({1, 3, 16, 16}, F32, ND)
                .Node("out", "NetOutput").In({1, 3, 16, 16}, F32, ND).Out({1, 3, 16, 16}, F32, ND)
                .Edge("in", "rs").Edge("rs", "out"),
            "node in:Data out=[1,3,8,8] dt=0 fmt=1\n"
            "node {C0}:CastT in=[1,3,8,8] dt=0 fmt=1 out=[1,3,8,8] dt=1 fmt=1 | src_dtype=0 dst_dtype=1\n"
            "node {T0}:Buffer2Image in=[1,3,8,8] dt=1 fmt=1 out=[1,3,8,8] dt=1 fmt=1\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=1 out=[1,3,16,16] dt=1 fmt=1\n"
            "node {T1}:Image2Buffer in=[1,3,16,16] dt=1 fmt=1 out=[1,3,16,16] dt=1 fmt=1\n"
            "node {C1}:CastT in=[1,3,16,16] dt=1 fmt=1 out=[1,3,16,16] dt=0 fmt=1 | src_dtype=1 dst_dtype=0\n"
            "node out:NetOutput in=[1,3,16,16] dt=0 fmt=1 out=[1,3,16,16] dt=0 fmt=2\n"
            "edge in:0->{C0}:0\n"
            "edge {C0}:0->{T0}:0\n"
            "edge {T0}:0->rs:0\n"
            "edge rs:0->{T1}:0\n"
            "edge {T1}:0->{C1}:0\n"
            "edge {C1}:0->out:0\n"},
        {"NetOutput input in float but its output in half precision: no output cast",
            GraphBuilder()
                .Node("in", "Data").Out({1, 4, 2, 2})
                .Node("rs", "ResizeBilinear").In({1, 4, 2, 2}).Out({1, 4, 4, 4})
                .Node("out", "NetOutput").In({1, 4, 4, 4}, F32).Out({1, 4, 4, 4}, F16)
                .Edge("in", "rs").Edge("rs", "out"),
            "node in:Data out=[1,4,2,2] dt=1 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,4,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,4,2,2] dt=1 fmt=0 out=[1,4,4,4] dt=1 fmt=0\n"
            "node {T1}:Image2Buffer in=[1,4,4,4] dt=1 fmt=0 out=[1,4,4,4] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,4,4,4] dt=0 fmt=0 out=[1,4,4,4] dt=1 fmt=0\n"
            "edge in:0->{T0}:0\n"
            "edge {T0}:0->rs:0\n"
            "edge rs:0->{T1}:0\n"
            "edge {T1}:0->out:0\n"},
        {"two inputs, one of them in float",
            GraphBuilder()
                .Node("a", "Data").Out({1, 1, 2, 2})
                .Node("b", "Data").Out({1, 1, 2, 2}, F32)
                .Node("add", "Add").In({1, 1, 2, 2}).In({1, 1, 2, 2}, F32).Out({1, 1, 2, 2}).Out({9})
                .Node("out", "NetOutput").In({1, 1, 2, 2}).Out({1, 1, 2, 2})
                .Edge("a", 0, "add", 0).Edge("b", 0, "add", 1).Edge("add", "out"),
            "node a:Data out=[1,1,2,2] dt=1 fmt=0\n"
            "node b:Data out=[1,1,2,2] dt=0 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,1,2,2] dt=1 fmt=0 out=[1,1,2,2] dt=1 fmt=0\n"
            "node {C0}:CastT in=[1,1,2,2] dt=0 fmt=0 out=[1,1,2,2] dt=1 fmt=0 | src_dtype=0 dst_dtype=1\n"
            "node {T1}:Buffer2Image in=[1,1,2,2] dt=1 fmt=0 out=[1,1,2,2] dt=1 fmt=0\n"
            "node add:Add in=[1,1,2,2] dt=1 fmt=0 in=[1,1,2,2] dt=1 fmt=0 out=[1,1,2,2] dt=1 fmt=0 out=[9] dt=1 fmt=0\n"
            "node {T2}:Image2Buffer in=[1,1,2,2] dt=1 fmt=0 out=[1,1,2,2] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,1,2,2] dt=1 fmt=0 out=[1,1,2,2] dt=1 fmt=0\n"
            "edge a:0->{T0}:0\n"
            "edge b:0->{C0}:0\n"
            "edge {T0}:0->add:0\n"
            "edge {C0}:0->{T1}:0\n"
            "edge {T1}:0->add:1\n"
            "edge add:0->{T2}:0\n"
            "edge {T2}:0->out:0\n"},
        {"two outputs, the second wanted in float",
            GraphBuilder()
                .Node("in", "Data").Out({1, 8, 2, 2})
                .Node("split", "Split").In({1, 8, 2, 2}).Out({1, 4, 2, 2}).Out({1, 4, 2, 2})
                .Node("out", "NetOutput").In({1, 4, 2, 2}).In({1, 4, 2, 2}, F32).Out({1, 4, 2, 2}).Out({1, 4, 2, 2}, F32)
                .Edge("in", "split").Edge("split", 0, "out", 0).Edge("split", 1, "out", 1),
            "node in:Data out=[1,8,2,2] dt=1 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,8,2,2] dt=1 fmt=0 out=[1,8,2,2] dt=1 fmt=0\n"
            "node split:Split in=[1,8,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=1 fmt=0\n"
            "node {T1}:Image2Buffer in=[1,4,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=1 fmt=0\n"
            "node {T2}:Image2Buffer in=[1,4,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=1 fmt=0\n"
            "node {C0}:CastT in=[1,4,2,2] dt=1 fmt=0 out=[1,4,2,2] dt=0 fmt=0 | src_dtype=1 dst_dtype=0\n"
            "node out:NetOutput in=[1,4,2,2] dt=1 fmt=0 in=[1,4,2,2] dt=0 fmt=0 out=[1,4,2,2] dt=1 fmt=0 "
            "out=[1,4,2,2] dt=0 fmt=0\n"
            "edge in:0->{T0}:0\n"
            "edge {T0}:0->split:0\n"
            "edge split:0->{T1}:0\n"
            "edge split:1->{T2}:0\n"
            "edge {T1}:0->out:0\n"
            "edge {T2}:0->{C0}:0\n"
            "edge {C0}:0->out:1\n"},
        {"one Data output feeding two consumers, in float: a cast and a conversion each",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 4, 4}, F32)
                .Node("rs1", "ResizeBilinear").In({1, 3, 4, 4}, F32).Out({1, 3, 2, 2})
                .Node("rs2", "ResizeBilinear").AttrInt("format", 1).In({1, 3, 4, 4}, F32).Out({1, 3, 8, 8})
                .Node("out", "NetOutput").In({1, 3, 2, 2}).In({1, 3, 8, 8}).Out({1, 3, 2, 2}).Out({1, 3, 8, 8})
                .Edge("in", "rs1").Edge("in", "rs2").Edge("rs1", 0, "out", 0).Edge("rs2", 0, "out", 1),
            // The second cast re-formats the shared Data output description to rs2's format.
            "node in:Data out=[1,3,4,4] dt=0 fmt=1\n"
            "node {C0}:CastT in=[1,3,4,4] dt=0 fmt=0 out=[1,3,4,4] dt=1 fmt=0 | src_dtype=0 dst_dtype=1\n"
            "node {T0}:Buffer2Image in=[1,3,4,4] dt=1 fmt=0 out=[1,3,4,4] dt=1 fmt=0\n"
            "node rs1:ResizeBilinear in=[1,3,4,4] dt=1 fmt=0 out=[1,3,2,2] dt=1 fmt=0\n"
            "node {C1}:CastT in=[1,3,4,4] dt=0 fmt=1 out=[1,3,4,4] dt=1 fmt=1 | src_dtype=0 dst_dtype=1\n"
            "node {T1}:Buffer2Image in=[1,3,4,4] dt=1 fmt=1 out=[1,3,4,4] dt=1 fmt=1\n"
            "node rs2:ResizeBilinear in=[1,3,4,4] dt=1 fmt=1 out=[1,3,8,8] dt=1 fmt=1\n"
            "node {T2}:Image2Buffer in=[1,3,2,2] dt=1 fmt=0 out=[1,3,2,2] dt=1 fmt=0\n"
            "node {T3}:Image2Buffer in=[1,3,8,8] dt=1 fmt=1 out=[1,3,8,8] dt=1 fmt=1\n"
            "node out:NetOutput in=[1,3,2,2] dt=1 fmt=0 in=[1,3,8,8] dt=1 fmt=0 out=[1,3,2,2] dt=1 fmt=0 "
            "out=[1,3,8,8] dt=1 fmt=0\n"
            "edge in:0->{C0}:0\n"
            "edge in:0->{C1}:0\n"
            "edge {C0}:0->{T0}:0\n"
            "edge {T0}:0->rs1:0\n"
            "edge rs1:0->{T2}:0\n"
            "edge {C1}:0->{T1}:0\n"
            "edge {T1}:0->rs2:0\n"
            "edge rs2:0->{T3}:0\n"
            "edge {T2}:0->out:0\n"
            "edge {T3}:0->out:1\n"},
        {"Data wired straight to NetOutput: an input edge, so no Image2Buffer",
            GraphBuilder()
                .Node("in", "Data").Out({1, 2, 3, 4})
                .Node("out", "NetOutput").In({1, 2, 3, 4}, F16, ND).Out({1, 2, 3, 4})
                .Edge("in", "out"),
            "node in:Data out=[1,2,3,4] dt=1 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,2,3,4] dt=1 fmt=0 out=[1,2,3,4] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,2,3,4] dt=1 fmt=0 out=[1,2,3,4] dt=1 fmt=0\n"
            "edge in:0->{T0}:0\n"
            "edge {T0}:0->out:0\n"},
        {"Data wired straight to NetOutput, in float: one cast, the output stays half precision",
            GraphBuilder()
                .Node("in", "Data").Out({1, 2, 3, 4}, F32)
                .Node("out", "NetOutput").In({1, 2, 3, 4}, F32).Out({1, 2, 3, 4}, F32)
                .Edge("in", "out"),
            "node in:Data out=[1,2,3,4] dt=0 fmt=0\n"
            "node {C0}:CastT in=[1,2,3,4] dt=0 fmt=0 out=[1,2,3,4] dt=1 fmt=0 | src_dtype=0 dst_dtype=1\n"
            "node {T0}:Buffer2Image in=[1,2,3,4] dt=1 fmt=0 out=[1,2,3,4] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,2,3,4] dt=1 fmt=0 out=[1,2,3,4] dt=0 fmt=0\n"
            "edge in:0->{C0}:0\n"
            "edge {C0}:0->{T0}:0\n"
            "edge {T0}:0->out:0\n"},
        {"a graph without Data and NetOutput is left alone",
            GraphBuilder()
                .Node("a", "ResizeBilinear").In({1, 1, 1, 1}, F32).Out({1, 1, 2, 2}, F32)
                .Node("b", "Add").In({1, 1, 2, 2}, F32).Out({1, 1, 2, 2}, F32)
                .Edge("a", "b"),
            "node a:ResizeBilinear in=[1,1,1,1] dt=0 fmt=0 out=[1,1,2,2] dt=0 fmt=0\n"
            "node b:Add in=[1,1,2,2] dt=0 fmt=0 out=[1,1,2,2] dt=0 fmt=0\n"
            "edge a:0->b:0\n"},
    };
}

// Compares the complete graph text, so an unwanted change to an untouched node or edge fails as
// surely as a missing conversion.
TEST(InsertTransOp, RewritesEveryBorderEdgeShape)
{
    // The table returned here is a temporary, but binding it in the range-for keeps it alive for
    // the whole loop.
    for (const auto& c : RewriteCases()) {
        auto graph = c.graph.Build();
        // Building fails with a null handle when a row is declared wrongly. The fatal check ends
        // the whole test there, leaving the later rows unrun.
        ASSERT_NE(graph, nullptr) << c.what;
        // Probed afresh in each round, because the previous round's pass has moved both counters
        // on.
        const NextNumbers next = Probe();
        // Opened after the probe, so the records compared below stem from the tested pass alone.
        platform::HiLogCapture capture;
        tarvo::InsertTransOpOptimizer pass;
        EXPECT_EQ(pass.Optimize(graph), vexa::SUCCESS) << c.what;
        EXPECT_EQ(Describe(*graph), Expand(c.expected, next)) << c.what;
        // A successful rewrite has to be silent: one stray record of any kind fails the row.
        EXPECT_EQ(Lines(capture), std::vector<std::string>{}) << c.what;
    }
}

// One producer output feeding NetOutput and more: each border edge gets a
// conversion of its own, on that edge only; the other consumers keep the image.
TEST(InsertTransOp, SharedProducerOutputsGetAConversionPerBorderEdge)
{
    // Checks types and edges separately instead of using the full text, since the wiring is what
    // matters here and the tensor descriptions are covered by the rewrite table.
    struct Case {
        const char* what;
        GraphBuilder graph;
        tarvo_test::Names types; // walk order
        EdgeList edges;          // node names with placeholders
    };
    // Edges are listed by producer in walk order, then by consumer order of each output. In the
    // first row rs1 was wired to "out" before rs2, and {T1} still comes before rs2 among the
    // consumers of rs1: the conversion takes the place of the edge it replaces. The walk order
    // differs from this, with rs2 visited ahead of {T1}.
    const Case cases[] = {
        {"a producer feeding NetOutput and another resize: that resize still reads the image",
            GraphBuilder()
                .Node("in", "Data").Out({1, 4, 4, 4})
                .Node("rs1", "ResizeBilinear").In({1, 4, 4, 4}).Out({1, 4, 8, 8})
                .Node("rs2", "ResizeBilinear").In({1, 4, 8, 8}).Out({1, 4, 2, 2})
                .Node("out", "NetOutput").In({1, 4, 8, 8}).In({1, 4, 2, 2}).Out({1, 4, 8, 8}).Out({1, 4, 2, 2})
                .Edge("in", "rs1").Edge("rs1", 0, "out", 0).Edge("rs1", 0, "rs2", 0).Edge("rs2", 0, "out", 1),
            {"Data", "Buffer2Image", "ResizeBilinear", "ResizeBilinear", "Image2Buffer", "Image2Buffer", "NetOutput"},
            {{"in", 0, "{T0}", 0}, {"{T0}", 0, "rs1", 0}, {"rs1", 0, "{T1}", 0}, {"rs1", 0, "rs2", 0},
                {"rs2", 0, "{T2}", 0}, {"{T1}", 0, "out", 0}, {"{T2}", 0, "out", 1}}},
        {"one output feeding NetOutput twice: two conversions side by side",
            GraphBuilder()
                .Node("in", "Data").Out({1, 4, 4, 4})
                .Node("rs", "ResizeBilinear").In({1, 4, 4, 4}).Out({1, 4, 8, 8})
                .Node("out", "NetOutput").In({1, 4, 8, 8}).In({1, 4, 8, 8}).Out({1, 4, 8, 8}).Out({1, 4, 8, 8})
                .Edge("in", "rs").Edge("rs", 0, "out", 0).Edge("rs", 0, "out", 1),
            {"Data", "Buffer2Image", "ResizeBilinear", "Image2Buffer", "Image2Buffer", "NetOutput"},
            {{"in", 0, "{T0}", 0}, {"{T0}", 0, "rs", 0}, {"rs", 0, "{T1}", 0}, {"rs", 0, "{T2}", 0},
                {"{T1}", 0, "out", 0}, {"{T2}", 0, "out", 1}}},
        {"one output feeding NetOutput twice, once wanted in float: the cast follows its own conversion",
            GraphBuilder()
                .Node("in", "Data").Out({1, 4, 4, 4})
                .Node("rs", "ResizeBilinear").In({1, 4, 4, 4}).Out({1, 4, 8, 8})
                .Node("out", "NetOutput").In({1, 4, 8, 8}).In({1, 4, 8, 8}, F32).Out({1, 4, 8, 8})
                    .Out({1, 4, 8, 8}, F32)
                .Edge("in", "rs").Edge("rs", 0, "out", 0).Edge("rs", 0, "out", 1),
            {"Data", "Buffer2Image", "ResizeBilinear", "Image2Buffer", "Image2Buffer", "CastT", "NetOutput"},
            {{"in", 0, "{T0}", 0}, {"{T0}", 0, "rs", 0}, {"rs", 0, "{T1}", 0}, {"rs", 0, "{T2}", 0},
                {"{T1}", 0, "out", 0}, {"{T2}", 0, "{C0}", 0}, {"{C0}", 0, "out", 1}}},
    };
    for (const auto& c : cases) {
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr) << c.what;
        // Needed per row: the rows use different amounts of numbers, three conversions in each but
        // a cast only in the last.
        const NextNumbers next = Probe();
        tarvo::InsertTransOpOptimizer pass;
        // Fatal, because comparing wiring after a failed pass would only add noise to the report.
        ASSERT_EQ(pass.Optimize(graph), vexa::SUCCESS) << c.what;
        // Copied since the table is const; the placeholders in the copy are then replaced at both
        // ends of each edge. Names without a placeholder, such as "rs1", pass through unchanged.
        EdgeList expected = c.edges;
        for (auto& e : expected) {
            e.src = Expand(e.src, next);
            e.dst = Expand(e.dst, next);
        }
        // Names alone do not tell the direction of a conversion, as both kinds are called
        // "transdata_" plus a number. Comparing types in walk order settles which are Buffer2Image
        // and which are Image2Buffer.
        EXPECT_EQ(tarvo_test::NodeTypes(*graph), c.types) << c.what;
        // On failure the whole graph is printed too, since an edge list does not show types or
        // tensors.
        EXPECT_EQ(tarvo_test::Edges(*graph), expected) << c.what << "\n" << Describe(*graph);
    }
}

// Optimises two equal graphs with one pass object and expects the second to carry on where the
// first stopped. If the probe leaves cast at 3 and trans at 5, the first graph gets data_cast_3,
// transdata_5 and transdata_6, and the second gets data_cast_4, transdata_7 and transdata_8.
TEST(InsertTransOp, NumbersContinueAcrossGraphs)
{
    const NextNumbers next = Probe();
    auto build = [] {
        // The resize input is declared half while the Data output is float, and a cast is still
        // expected: the type of the Data output decides. NetOutput wants half back, so there is no
        // cast on the way out and each graph uses one cast number and two conversion numbers.
        return GraphBuilder()
            .Node("in", "Data").Out({1, 1, 1, 1}, F32)
            .Node("rs", "ResizeBilinear").In({1, 1, 1, 1}).Out({1, 1, 2, 2})
            .Node("out", "NetOutput").In({1, 1, 2, 2}).Out({1, 1, 2, 2})
            .Edge("in", "rs").Edge("rs", "out")
            .Build();
    };
    // Both graphs exist before either is optimised, so numbers are seen to be given when the pass
    // runs and not when a graph is built.
    auto first = build();
    auto second = build();
    tarvo::InsertTransOpOptimizer pass;
    ASSERT_EQ(pass.Optimize(first), vexa::SUCCESS);
    ASSERT_EQ(pass.Optimize(second), vexa::SUCCESS);
    // The expected lists are in walk order: on the input side the cast comes ahead of the
    // conversion, as the data must be half precision before it becomes an image.
    EXPECT_EQ(tarvo_test::NodeNames(*first), (tarvo_test::Names{"in", Expand("{C0}", next), Expand("{T0}", next), "rs",
        Expand("{T1}", next), "out"}));
    EXPECT_EQ(tarvo_test::NodeNames(*second), (tarvo_test::Names{"in", Expand("{C1}", next), Expand("{T2}", next),
        "rs", Expand("{T3}", next), "out"}));
}

// A host node may bear the name the next conversion would get: the
// conversion takes the number after it, as the executor finds GPU nodes by
// name and the graph rule refuses two of one name.
TEST(InsertTransOp, ANameTheGraphHasIsNotGivenAgain)
{
    // One probe serves the whole table, unlike in the tests above, because the names are expanded
    // while the table is being built. The rows therefore depend on each other: reordering them,
    // adding one in between or running another pass here shifts the numbers the later rows expect.
    const NextNumbers next = Probe();
    // In the second row the host's resize already holds the name with number {T3}. The input
    // conversion takes {T2}, the output conversion would come to {T3}, finds it in use and moves
    // on to {T4}. If the probe gives 10, the chain reads in, transdata_12, transdata_13,
    // transdata_14, out, where transdata_13 is the resize.
    const struct {
        const char* what;
        std::string resize; // the host's name for its resize
        tarvo_test::Names names;
    } cases[] = {
        {"a name the pass does not make", "rs", {"in", Expand("{T0}", next), "rs", Expand("{T1}", next), "out"}},
        // The first case took T0 and T1; this one's conversions come next.
        {"the name of the output conversion", Expand("{T3}", next),
            {"in", Expand("{T2}", next), Expand("{T3}", next), Expand("{T4}", next), "out"}},
    };
    tarvo::InsertTransOpOptimizer pass;
    for (const auto& c : cases) {
        // Attaches the row's description to any failure within this round, so the assertions below
        // need not repeat it.
        SCOPED_TRACE(c.what);
        auto graph = GraphBuilder()
            .Node("in", "Data").Out({1, 1, 2, 2})
            .Node(c.resize, "ResizeBilinear").In({1, 1, 2, 2}).Out({1, 1, 4, 4})
            .Node("out", "NetOutput").In({1, 1, 4, 4}).Out({1, 1, 4, 4})
            .Edge("in", c.resize).Edge(c.resize, "out")
            .Build();
        ASSERT_NE(graph, nullptr);
        ASSERT_EQ(pass.Optimize(graph), vexa::SUCCESS);
        // Half precision throughout keeps casts out of the result, so a wrong name can only come
        // from the conversion counter.
        EXPECT_EQ(tarvo_test::NodeNames(*graph), c.names) << Describe(*graph);
        // Started after the pass, so it holds what the rule check reports. The records are taken
        // and printed only if the check fails, because gtest evaluates a streamed message on
        // failure alone.
        platform::HiLogCapture capture;
        EXPECT_EQ(tarvo::CheckGraphRunnable(*graph, tarvo::GraphStage::COMPATIBILITY), vexa::SUCCESS)
            << tarvo_test::DumpRecords(capture.Take());
    }
}

// Several threads, each with its own pass and its own graphs, draw names at the same time. Which
// thread gets which number depends on scheduling, so the test asks only that no name is given
// twice and that none is missing.
TEST(InsertTransOp, GraphsOptimisedAtOnceGetUniqueNames)
{
    constexpr int THREADS = 4;
    constexpr int GRAPHS_PER_THREAD = 40;
    // One slot per thread, sized before any thread starts. A worker writes only to its own slot
    // and the outer vectors are not resized, so no lock is needed for the bookkeeping.
    std::vector<std::vector<std::string>> names(THREADS);
    // Counts failed passes per thread for the main thread to check after the join.
    std::vector<int> failures(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The index is captured by value, because the loop variable changes while the worker is
        // running. The two result vectors are captured by reference and outlive the threads, which
        // are joined before the test ends.
        threads.emplace_back([t, &names, &failures] {
            tarvo::InsertTransOpOptimizer pass;
            for (int g = 0; g < GRAPHS_PER_THREAD; ++g) {
                // The float border graph of the probe, put together with the graph calls directly.
                // Each one should gain one cast and one Buffer2Image, so both counters are
                // contended.
                auto graph = zu::ComputeGraph::Make("g");
                auto in = std::make_shared<zu::OpDesc>("in", "Data");
                in->AddOutputDesc(zu::TensorDesc(zu::Shape({1, 1, 1, 1}), zu::FORMAT_NCHW, F32));
                auto out = std::make_shared<zu::OpDesc>("out", "NetOutput");
                out->AddInputDesc(zu::TensorDesc(zu::Shape({1, 1, 1, 1}), zu::FORMAT_NCHW, F32));
                out->AddOutputDesc(zu::TensorDesc(zu::Shape({1, 1, 1, 1}), zu::FORMAT_NCHW, F32));
                zu::Node* a = graph->ROLE(GraphModifier).AddNode(in);
                zu::Node* b = graph->ROLE(GraphModifier).AddNode(out);
                graph->ROLE(GraphModifier).AddEdge(*a, 0, *b, 0);
                // Recorded and not asserted here; the loop goes on, so one failure does not hide
                // what happens to the remaining graphs.
                if (pass.Optimize(graph) != vexa::SUCCESS) {
                    ++failures[t];
                }
                for (const auto& node : graph->GetDirectNodes()) {
                    const std::string& type = node->ROLE(NodeSpec).Type();
                    // These are the two types the pass adds to this graph. Data and NetOutput are
                    // skipped, since their names are the same in all graphs and would count as
                    // duplicates.
                    if (type == "CastT" || type == "Buffer2Image") {
                        names[t].push_back(node->ROLE(NodeSpec).Name());
                    }
                }
            }
        });
    }
    // Joining comes before the results are read, so the workers' writes are complete and visible.
    // It is also needed before the vector goes away, as destroying a joinable std::thread
    // terminates the process.
    for (auto& th : threads) {
        th.join();
    }
    std::set<std::string> unique;
    size_t total = 0;
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        // Two added nodes for each of 40 graphs make 80 names per thread. This catches a missing
        // conversion, which the uniqueness check alone would let through.
        EXPECT_EQ(names[t].size(), 2U * GRAPHS_PER_THREAD) << "thread " << t;
        total += names[t].size();
        for (const auto& n : names[t]) {
            // The insertion reports false when the name is already in the set, whichever thread
            // put it there, so the message gives the exact name that was handed out twice.
            EXPECT_TRUE(unique.insert(n).second) << "duplicate name " << n;
        }
    }
    // With 4 threads of 80 names, both sides are 320 when all goes well.
    EXPECT_EQ(unique.size(), total);
}

// Checks the returned status, the state the graph is left in and the exact log for inputs the pass
// must refuse. Failures come at two points. Those found while border edges are collected, logged
// from operator(), leave the graph as it was built. Those found while edges are rewritten, logged
// from InsertTransOp, leave the earlier edges converted, as nothing is rolled back.
TEST(InsertTransOp, FailuresStopTheRewriteWhereTheyHappen)
{
    struct Case {
        const char* what;
        GraphBuilder graph;
        vexa::Status status;
        // Graph text after the failed pass. A {T0} in it means that an earlier edge had been
        // rewritten by then; rows without placeholders expect the built graph unchanged.
        const char* expected;
        // Complete list of records in order: the failed check, in some rows followed by a line
        // telling the host what to add, then the failure passed up through Optimize. The strings
        // quote function names and checked expressions of the pass, so renaming one of those there
        // means changing it here.
        std::vector<std::string> log;
    };
    // In the first row, the edge into input 0 of x finds output description 0 and is converted.
    // The edge into input 1 looks for output description 1, which x lacks, so the pass stops with
    // a single {T0} in the graph. The too-large format is 4294967296, whose low 32 bits are all
    // zero: plain narrowing would turn it into 0.
    const Case cases[] = {
        {"Data into input 1 of a node with one output description",
            GraphBuilder()
                .Node("a", "Data").Out({1, 1, 1, 1})
                .Node("b", "Data").Out({1, 1, 1, 1})
                .Node("x", "Add").In({1, 1, 1, 1}).In({1, 1, 1, 1}).Out({1, 1, 1, 1})
                .Node("out", "NetOutput").In({1, 1, 1, 1}).Out({1, 1, 1, 1})
                .Edge("a", 0, "x", 0).Edge("b", 0, "x", 1).Edge("x", "out"),
            vexa::FAILURE,
            // The first edge stays rewritten; the failing one and the later ones are untouched.
            "node a:Data out=[1,1,1,1] dt=1 fmt=0\n"
            "node b:Data out=[1,1,1,1] dt=1 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,1,1,1] dt=1 fmt=0 out=[1,1,1,1] dt=1 fmt=0\n"
            "node x:Add in=[1,1,1,1] dt=1 fmt=0 in=[1,1,1,1] dt=1 fmt=0 out=[1,1,1,1] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,1,1,1] dt=1 fmt=0 out=[1,1,1,1] dt=1 fmt=0\n"
            "edge a:0->{T0}:0\n"
            "edge b:0->x:1\n"
            "edge {T0}:0->x:0\n"
            "edge x:0->out:0\n",
            {R"(E INFRA insert_trans_op_optimizer.cpp InsertTransOp::"outTensorDesc" "null, return FAIL.")",
                R"(I TARVO insert_trans_op_optimizer.cpp InsertTransOp::"node x (Add): no output description 1 beside )"
                R"(input 1; the border pass reads one at each input's index (for NetOutput, the data type the host )"
                R"(wants back): add one per input with AddOutputDesc")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        // A failed check while the border edges are collected fails the pass
        // before anything is rewritten.
        {"a producer without the output description",
            GraphBuilder()
                .Node("a", "Data").Out({1, 1, 1, 1})
                .Node("d", "Data")
                .Node("x", "Add").In({1, 1, 1, 1}).In({1, 1, 1, 1}).Out({1, 1, 1, 1}).Out({1, 1, 1, 1})
                .Node("out", "NetOutput").In({1, 1, 1, 1}).Out({1, 1, 1, 1})
                .Edge("a", 0, "x", 0).Edge("d", 0, "x", 1).Edge("x", "out"),
            vexa::FAILURE,
            "node a:Data out=[1,1,1,1] dt=1 fmt=0\n"
            "node d:Data\n"
            "node x:Add in=[1,1,1,1] dt=1 fmt=0 in=[1,1,1,1] dt=1 fmt=0 out=[1,1,1,1] dt=1 fmt=0 "
            "out=[1,1,1,1] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,1,1,1] dt=1 fmt=0 out=[1,1,1,1] dt=1 fmt=0\n"
            "edge a:0->x:0\n"
            "edge d:0->x:1\n"
            "edge x:0->out:0\n",
            {R"(E INFRA insert_trans_op_optimizer.cpp operator()::"srcTensorDesc" "null, return FAIL.")",
                R"(I TARVO insert_trans_op_optimizer.cpp operator()::"node d (Data): output 0, which feeds node x, has )"
                R"(no tensor description; add one with AddOutputDesc")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        {"a consumer without the input description",
            GraphBuilder()
                .Node("a", "Data").Out({1, 1, 1, 1})
                .Node("x", "Add").Out({1, 1, 1, 1})
                .Edge("a", "x"),
            vexa::FAILURE,
            "node a:Data out=[1,1,1,1] dt=1 fmt=0\n"
            "node x:Add out=[1,1,1,1] dt=1 fmt=0\n"
            "edge a:0->x:0\n",
            {R"(E INFRA insert_trans_op_optimizer.cpp operator()::"dstTensorDesc" "null, return FAIL.")",
                R"(I TARVO insert_trans_op_optimizer.cpp operator()::"node x (Add): input 0, fed by node a, has no )"
                R"(tensor description; add one with AddInputDesc")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        {"a NetOutput without descriptions",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}).Out({1, 3, 16, 16})
                .Node("out", "NetOutput")
                .Edge("in", "rs").Edge("rs", "out"),
            vexa::FAILURE,
            "node in:Data out=[1,3,8,8] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "node out:NetOutput\n"
            "edge in:0->rs:0\n"
            "edge rs:0->out:0\n",
            {R"(E INFRA insert_trans_op_optimizer.cpp operator()::"dstTensorDesc" "null, return FAIL.")",
                R"(I TARVO insert_trans_op_optimizer.cpp operator()::"node out (NetOutput): input 0, fed by node rs, )"
                R"(has no tensor description; add one with AddInputDesc")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        // The host's usual slip: the output's description given, the data
        // type wanted back not.
        {"a NetOutput with its input description and no output description",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("rs", "ResizeBilinear").In({1, 3, 8, 8}).Out({1, 3, 16, 16})
                .Node("out", "NetOutput").In({1, 3, 16, 16})
                .Edge("in", "rs").Edge("rs", "out"),
            vexa::FAILURE,
            "node in:Data out=[1,3,8,8] dt=1 fmt=0\n"
            "node {T0}:Buffer2Image in=[1,3,8,8] dt=1 fmt=0 out=[1,3,8,8] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,3,16,16] dt=1 fmt=0\n"
            "edge in:0->{T0}:0\n"
            "edge {T0}:0->rs:0\n"
            "edge rs:0->out:0\n",
            {R"(E INFRA insert_trans_op_optimizer.cpp InsertTransOp::"outTensorDesc" "null, return FAIL.")",
                R"(I TARVO insert_trans_op_optimizer.cpp InsertTransOp::"node out (NetOutput): no output description )"
                R"(0 beside input 0; the border pass reads one at each input's index (for NetOutput, the data type )"
                R"(the host wants back): add one per input with AddOutputDesc")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        // A format that is no 32-bit integer is not taken as format 0.
        {"an output edge whose producer's format cannot be read",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("rs", "ResizeBilinear").AttrInt("format", int64_t{1} << 32).In({1, 3, 8, 8}).Out({1, 3, 16, 16})
                .Node("out", "NetOutput").In({1, 3, 16, 16}).Out({1, 3, 16, 16})
                .Edge("in", "rs").Edge("rs", "out"),
            vexa::FAILURE,
            "node in:Data out=[1,3,8,8] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "node out:NetOutput in=[1,3,16,16] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "edge in:0->rs:0\n"
            "edge rs:0->out:0\n",
            {R"(E TARVO insert_trans_op_optimizer.cpp operator()::"node rs: attribute format is not a 32-bit integer")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
        {"an input edge whose consumer's format is a string",
            GraphBuilder()
                .Node("in", "Data").Out({1, 3, 8, 8})
                .Node("rs", "ResizeBilinear").AttrStr("format", "NCHW").In({1, 3, 8, 8}).Out({1, 3, 16, 16})
                .Edge("in", "rs"),
            vexa::FAILURE,
            "node in:Data out=[1,3,8,8] dt=1 fmt=0\n"
            "node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0\n"
            "edge in:0->rs:0\n",
            {R"(E TARVO insert_trans_op_optimizer.cpp operator()::"node rs: attribute format is not a 32-bit integer")",
                R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
                R"("false, return FAIL.")"}},
    };
    for (const auto& c : cases) {
        auto graph = c.graph.Build();
        ASSERT_NE(graph, nullptr) << c.what;
        // Needed even though the pass fails, because a row may keep the conversion made before the
        // failure. The probe's own graph is valid and runs before the capture opens, so it adds
        // nothing to the compared log.
        const NextNumbers next = Probe();
        platform::HiLogCapture capture;
        tarvo::InsertTransOpOptimizer pass;
        // Non-fatal, so that a wrong status still lets the graph text and the log be compared,
        // which usually show where the pass went astray.
        EXPECT_EQ(pass.Optimize(graph), c.status) << c.what;
        EXPECT_EQ(Describe(*graph), Expand(c.expected, next)) << c.what;
        EXPECT_EQ(Lines(capture), c.log) << c.what;
    }
}

// An empty handle must come back as a failure status and not be dereferenced. No probe is needed,
// as there is no graph to gain named nodes.
TEST(InsertTransOp, EmptyGraphHandleIsRejected)
{
    platform::HiLogCapture capture;
    std::shared_ptr<zu::ComputeGraph> none;
    tarvo::InsertTransOpOptimizer pass;
    EXPECT_EQ(pass.Optimize(none), vexa::FAILURE);
    // Two records are expected, innermost first: the null check inside InsertTransOp, then
    // Optimize reporting that this call did not succeed.
    EXPECT_EQ(Lines(capture), (std::vector<std::string>{
        R"(E INFRA insert_trans_op_optimizer.cpp InsertTransOp::"graph" "null, return FAIL.")",
        R"(E INFRA insert_trans_op_optimizer.cpp Optimize::"InsertTransOp(graphPtr) == vexa::SUCCESS" )"
        R"("false, return FAIL.")"}));
}

} // namespace
