// Building graphs: edges, topological order, insertion and walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph_test_util.h"
#include "zu/graph.h"

namespace {

using zu::ComputeGraph;
using zu::Edge;
using zu::GRAPH_SUCCESS;
using zu::Node;
using zu_test::AllEdges;
using zu_test::EdgeKey;
using zu_test::InEdges;
using zu_test::MakeOp;
using zu_test::NodeNames;
using zu_test::OutEdges;

// Gives each test an empty graph of its own, plus short forms for adding a node and an edge. Link
// hands the status back unchecked because many tests expect a refusal.
class GraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        graph_ = ComputeGraph::Make("g");
        // A fatal failure in SetUp keeps the test body from running, so the tests can use graph_
        // without checking it.
        ASSERT_NE(graph_, nullptr);
    }

    // The reference points to a node that graph_ keeps, so it can be used until the end of the
    // test. Names are not checked for duplicates.
    Node& Add(const std::string& name)
    {
        Node* node = graph_->ROLE(GraphModifier).AddNode(MakeOp(name));
        // ASSERT_NE would not compile here: it returns without a value, and this function returns
        // a reference.
        EXPECT_NE(node, nullptr);
        return *node;
    }

    zu::GraphStatus Link(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx)
    {
        return graph_->ROLE(GraphModifier).AddEdge(src, srcIdx, dst, dstIdx);
    }

    std::shared_ptr<ComputeGraph> graph_;
};

TEST_F(GraphTest, AddNodeTakesNameAndTypeFromDesc)
{
    // A null descriptor is refused and leaves no node behind; the count of 2 at the end of the
    // test confirms it.
    EXPECT_EQ(graph_->ROLE(GraphModifier).AddNode(nullptr), nullptr);
    auto op = MakeOp("conv1", "Conv2D");
    Node* node = graph_->ROLE(GraphModifier).AddNode(op);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ROLE(NodeSpec).Name(), "conv1");
    EXPECT_EQ(node->ROLE(NodeSpec).Type(), "Conv2D");
    // Compares pointers, not contents: the node shares the caller's descriptor and does not copy
    // it.
    EXPECT_EQ(node->GetOpDesc(), op);
    EXPECT_EQ(node->ROLE(NodeSpec).OpDesc(), op);
    EXPECT_EQ(graph_->GetName(), "g");

    // Duplicate names are allowed; FindNode returns the first.
    Node* second = graph_->ROLE(GraphModifier).AddNode(MakeOp("conv1"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(graph_->ROLE(GraphModifier).FindNode("conv1"), node);
    EXPECT_EQ(graph_->ROLE(GraphModifier).FindNode("absent"), nullptr);
    EXPECT_EQ(graph_->GetDirectNodes().size(), 2u);
}

// Every refused edge must leave the edges and the node order as they were. The table covers bad
// indices, a taken input, cycles, and nodes that belong to another graph or to none.
TEST_F(GraphTest, RefusedEdgesChangeNothing)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& c = Add("c");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(b, 0, c, 0), GRAPH_SUCCESS);
    auto other = ComputeGraph::Make("other");
    Node* foreign = other->ROLE(GraphModifier).AddNode(MakeOp("f"));
    ASSERT_NE(foreign, nullptr);
    // Built on the stack and never added, so it belongs to no graph, while foreign belongs to a
    // different one.
    Node detached(MakeOp("d"));

    // Each row is meant to fail for one reason only. Most edges into c use its free input 1, so a
    // refusal cannot come from input 0 being taken. The cycle row closes a, b, c through a's free
    // input 0.
    struct Case {
        const char* what;
        Node* src;
        int32_t srcIdx;
        Node* dst;
        int32_t dstIdx;
    } cases[] = {
        {"negative output", &a, -1, &c, 1},
        {"negative input", &a, 0, &c, -1},
        {"input taken", &a, 1, &c, 0},
        {"self edge", &b, 1, &b, 1},
        {"cycle", &c, 0, &a, 0},
        {"foreign source", foreign, 0, &c, 1},
        {"foreign destination", &a, 0, foreign, 0},
        {"detached source", &detached, 0, &c, 1},
        {"detached destination", &c, 0, &detached, 0},
    };
    // Taken after the two good edges and before the first refused one; each row is compared with
    // this state.
    const auto before = AllEdges(*graph_);
    const auto order = NodeNames(*graph_);
    for (const auto& k : cases) {
        EXPECT_NE(Link(*k.src, k.srcIdx, *k.dst, k.dstIdx), GRAPH_SUCCESS) << k.what;
        EXPECT_EQ(AllEdges(*graph_), before) << k.what;
        EXPECT_EQ(NodeNames(*graph_), order) << k.what;
        // AllEdges looks at graph_ only, so the nodes outside it are checked separately.
        EXPECT_TRUE(OutEdges(*foreign).empty()) << k.what;
        EXPECT_TRUE(InEdges(detached).empty()) << k.what;
    }
    // One output may feed many inputs, also of the same node.
    EXPECT_EQ(Link(a, 0, c, 1), GRAPH_SUCCESS);
    EXPECT_EQ(Link(a, 0, c, 2), GRAPH_SUCCESS);
    // Consumers of one output are listed in the order they were attached.
    EXPECT_EQ(OutEdges(a), (std::vector<EdgeKey>{{"a", 0, "b", 0}, {"a", 0, "c", 1}, {"a", 0, "c", 2}}));
}

// In edges are walked by input index. Out edges are walked by output index and, within one output,
// in the order of attachment.
TEST_F(GraphTest, EdgeWalkOrder)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& c = Add("c");
    // Inputs attached out of index order; a:1 before a:0; consumers of a:0 as c, b.
    ASSERT_EQ(Link(a, 1, c, 5), GRAPH_SUCCESS);
    ASSERT_EQ(Link(b, 0, c, 2), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, c, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    // The indices 0, 2 and 5 come out ascending although 5 was attached first, and the unused
    // inputs between them are skipped.
    EXPECT_EQ(InEdges(c), (std::vector<EdgeKey>{{"a", 0, "c", 0}, {"b", 0, "c", 2}, {"a", 1, "c", 5}}));
    // a:0 comes before a:1 although a:1 was linked first. Under a:0, c precedes b because it was
    // attached earlier, even though b was added to the graph first.
    EXPECT_EQ(OutEdges(a), (std::vector<EdgeKey>{{"a", 0, "c", 0}, {"a", 0, "b", 0}, {"a", 1, "c", 5}}));
}

// An edge is identified by both nodes and both indices, and anything less than a full match is an
// error.
TEST_F(GraphTest, RemoveEdgeRemovesExactlyThatEdge)
{
    Node& a = Add("a");
    Node& b = Add("b");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 1, b, 1), GRAPH_SUCCESS);
    // Output a:0 and input b:1 are both in use, but by different edges.
    EXPECT_NE(graph_->ROLE(GraphModifier).RemoveEdge(a, 0, b, 1), GRAPH_SUCCESS);
    // The right pair of nodes in the wrong direction.
    EXPECT_NE(graph_->ROLE(GraphModifier).RemoveEdge(b, 0, a, 0), GRAPH_SUCCESS);
    EXPECT_EQ(graph_->ROLE(GraphModifier).RemoveEdge(a, 0, b, 0), GRAPH_SUCCESS);
    EXPECT_EQ(AllEdges(*graph_), (std::vector<EdgeKey>{{"a", 1, "b", 1}}));
    // A second removal of the same edge fails, so callers can tell that there was nothing to
    // remove.
    EXPECT_NE(graph_->ROLE(GraphModifier).RemoveEdge(a, 0, b, 0), GRAPH_SUCCESS);
    // The freed input takes a new producer; a reversed edge is no cycle once the last one is gone.
    EXPECT_EQ(graph_->ROLE(GraphModifier).RemoveEdge(a, 1, b, 1), GRAPH_SUCCESS);
    EXPECT_EQ(Link(b, 0, a, 0), GRAPH_SUCCESS);
    // The order follows the new edge: b now comes first although a was added first.
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"b", "a"}));
}

TEST_F(GraphTest, TopologicalOrderBreaksTiesByInsertion)
{
    // Added out of order: the consumers come first.
    Node& sink = Add("sink");
    Node& right = Add("right");
    Node& left = Add("left");
    Node& source = Add("source");
    Add("lone");
    // Without edges the order is simply the order of insertion.
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"sink", "right", "left", "source", "lone"}));
    // left is linked before right, yet right is expected first below: ties go by when the nodes
    // were added, not by when their edges were made.
    ASSERT_EQ(Link(source, 0, left, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(source, 0, right, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(left, 0, sink, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(right, 0, sink, 1), GRAPH_SUCCESS);
    // source and lone are ready at once; source was added first. Then right and
    // left, added before lone, overtake it, and so does sink once both are done.
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"source", "right", "left", "sink", "lone"}));
}

// Reference order: repeatedly take the earliest-added node whose producers are all placed.
std::vector<size_t> ReferenceOrder(size_t n, const std::vector<std::pair<size_t, size_t>>& edges)
{
    std::vector<size_t> order;
    std::vector<bool> placed(n, false);
    // Each pass places one node, so the edges must be free of cycles; with a cycle no node would
    // become ready and the loop would not end.
    while (order.size() < n) {
        for (size_t i = 0; i < n; ++i) {
            if (placed[i]) {
                continue;
            }
            // Only edges that end at i matter, so a node without producers is ready at once.
            bool ready = std::all_of(edges.begin(), edges.end(),
                [&](const std::pair<size_t, size_t>& e) { return e.second != i || placed[e.first]; });
            if (ready) {
                placed[i] = true;
                order.push_back(i);
                // Start again from the first node, because the one just placed may have freed an
                // earlier one. With three nodes and the edge 1->0 this gives 1, 0, 2; scanning on
                // would give 1, 2, 0.
                break;
            }
        }
    }
    return order;
}

// Builds 200 random graphs of 1 to 12 nodes and compares the graph's order with the slow but
// simple ReferenceOrder. After each accepted edge the reverse one must be refused.
TEST(GraphOrderTest, RandomDagsMatchReference)
{
    // A fixed seed, so that a failing round comes up again on the next run.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        const size_t n = 1 + rng() % 12;
        // A hidden rank decides the edge direction, so insertion order is not a topological order.
        std::vector<size_t> rank(n);
        for (size_t i = 0; i < n; ++i) {
            rank[i] = i;
        }
        std::shuffle(rank.begin(), rank.end(), rng);
        auto graph = ComputeGraph::Make("r");
        std::vector<Node*> nodes;
        for (size_t i = 0; i < n; ++i) {
            nodes.push_back(graph->ROLE(GraphModifier).AddNode(MakeOp("n" + std::to_string(i))));
        }
        std::vector<std::pair<size_t, size_t>> edges;
        // The next free input of each node. Every accepted edge takes a new one, so no edge is
        // refused for a taken input, and repeated edges between the same two nodes are fine. The
        // reverse edge does not advance it, since it must fail.
        std::vector<int32_t> nextInput(n, 0);
        // Collects the edges of the round so that a failure message is enough to rebuild the
        // graph.
        std::ostringstream trace;
        trace << "round " << round << " n " << n << " edges";
        for (size_t k = 0; k < n * 2; ++k) {
            size_t u = rng() % n;
            size_t v = rng() % n;
            // The ranks are a permutation, so equal ranks mean that u and v are the same node.
            // Such draws are skipped, and a round can have fewer than 2n edges.
            if (rank[u] == rank[v]) {
                continue;
            }
            // Every edge runs from the lower to the higher rank, which rules out cycles, so each
            // AddEdge below has to succeed.
            if (rank[u] > rank[v]) {
                std::swap(u, v);
            }
            ASSERT_EQ(graph->ROLE(GraphModifier).AddEdge(*nodes[u], static_cast<int32_t>(rng() % 3), *nodes[v],
                          nextInput[v]++),
                GRAPH_SUCCESS);
            edges.emplace_back(u, v);
            trace << " " << u << "->" << v;
            // And the reverse must always be refused.
            ASSERT_NE(graph->ROLE(GraphModifier).AddEdge(*nodes[v], 0, *nodes[u], nextInput[u]), GRAPH_SUCCESS)
                << trace.str();
        }
        std::vector<std::string> expected;
        for (size_t i : ReferenceOrder(n, edges)) {
            expected.push_back("n" + std::to_string(i));
        }
        ASSERT_EQ(NodeNames(*graph), expected) << trace.str();
    }
}

TEST_F(GraphTest, InsertBeforeKeepsConsumerPlace)
{
    // a:0 feeds both b:0 and c:0; n goes in front of b.
    Node& a = Add("a");
    Node& b = Add("b");
    Node& c = Add("c");
    Node& n = Add("n");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, c, 0), GRAPH_SUCCESS);
    // The edge is named by its consumer end: input 0 of b has one producer, so that is enough to
    // find a:0.
    ASSERT_EQ(graph_->ROLE(GraphModifier).InsertBefore(b, 0, n), GRAPH_SUCCESS);
    // n takes b's place at the head of a:0's consumers. Removing the old edge and appending a new
    // one would list c first.
    EXPECT_EQ(OutEdges(a), (std::vector<EdgeKey>{{"a", 0, "n", 0}, {"a", 0, "c", 0}}));
    EXPECT_EQ(InEdges(n), (std::vector<EdgeKey>{{"a", 0, "n", 0}}));
    EXPECT_EQ(OutEdges(n), (std::vector<EdgeKey>{{"n", 0, "b", 0}}));
    // b is now fed by n alone and keeps its input index.
    EXPECT_EQ(InEdges(b), (std::vector<EdgeKey>{{"n", 0, "b", 0}}));
    // c and n are ready together after a; c was added first. b waits for n.
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"a", "c", "n", "b"}));
}

// The new node is wired through its own input 0 and output 0, whatever the indices of the edge it
// splits: a:2 to b:3 becomes a:2 to n:0 and n:0 to b:3.
TEST_F(GraphTest, InsertBeforeOnNonZeroIndices)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& n = Add("n");
    ASSERT_EQ(Link(a, 2, b, 3), GRAPH_SUCCESS);
    ASSERT_EQ(graph_->ROLE(GraphModifier).InsertBefore(b, 3, n), GRAPH_SUCCESS);
    EXPECT_EQ(AllEdges(*graph_), (std::vector<EdgeKey>{{"a", 2, "n", 0}, {"n", 0, "b", 3}}));
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"a", "n", "b"}));
}

// Moves all consumers of one output behind the new node. The nodes are added as d, c, b but
// attached as c, b, d, so the checks can tell the attachment order from the insertion order.
TEST_F(GraphTest, InsertAfterMovesConsumersInOrder)
{
    Node& a = Add("a");
    Node& d = Add("d");
    Node& c = Add("c");
    Node& b = Add("b");
    Node& n = Add("n");
    // Consumers of a:0 attached in the order c, b, d; a:1 feeds d too.
    ASSERT_EQ(Link(a, 0, c, 1), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, d, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 1, d, 1), GRAPH_SUCCESS);
    ASSERT_EQ(graph_->ROLE(GraphModifier).InsertAfter(a, 0, n), GRAPH_SUCCESS);
    // Only a:0 is rerouted; the edge from a:1 to d stays where it was.
    EXPECT_EQ(OutEdges(a), (std::vector<EdgeKey>{{"a", 0, "n", 0}, {"a", 1, "d", 1}}));
    // The consumers keep their input indices and the order they had under a:0.
    EXPECT_EQ(OutEdges(n), (std::vector<EdgeKey>{{"n", 0, "c", 1}, {"n", 0, "b", 0}, {"n", 0, "d", 0}}));
    EXPECT_EQ(InEdges(d), (std::vector<EdgeKey>{{"n", 0, "d", 0}, {"a", 1, "d", 1}}));
    EXPECT_EQ(InEdges(c), (std::vector<EdgeKey>{{"n", 0, "c", 1}}));
    // d, c and b become ready together once n is placed and then follow in the order they were
    // added.
    EXPECT_EQ(NodeNames(*graph_), (std::vector<std::string>{"a", "n", "d", "c", "b"}));
}

// An output without consumers is accepted and n is just attached to it. InsertBefore differs: an
// input without a producer is refused, as the next test shows.
TEST_F(GraphTest, InsertAfterUnusedOutputJustAttaches)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& n = Add("n");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(graph_->ROLE(GraphModifier).InsertAfter(a, 1, n), GRAPH_SUCCESS);
    EXPECT_EQ(OutEdges(a), (std::vector<EdgeKey>{{"a", 0, "b", 0}, {"a", 1, "n", 0}}));
    EXPECT_TRUE(OutEdges(n).empty());
}

// Each refused insertion must leave both graphs and the detached node without any change, so a
// half-finished rewiring would be noticed.
TEST_F(GraphTest, RefusedInsertsChangeNothing)
{
    Node& a = Add("a");
    Node& b = Add("b");
    // busy and sink exist to be turned down as new nodes, one for its output edge and the other
    // for its input edge. fresh has no edges and suits the rows that fail for another reason.
    Node& busy = Add("busy");
    Node& fresh = Add("fresh");
    Node& sink = Add("sink");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(busy, 0, sink, 0), GRAPH_SUCCESS);
    auto other = ComputeGraph::Make("other");
    Node* foreign = other->ROLE(GraphModifier).AddNode(MakeOp("f"));
    // Gives the foreign graph a consumer with a real producer, so the row that uses it cannot fail
    // merely for want of an input edge.
    Node* foreignTarget = other->ROLE(GraphModifier).AddNode(MakeOp("t"));
    ASSERT_EQ(other->ROLE(GraphModifier).AddEdge(*foreign, 0, *foreignTarget, 0), GRAPH_SUCCESS);
    Node detached(MakeOp("d"));

    // The insert calls take a 64-bit unsigned index, so a caller's -1 arrives as 2^64 - 1. Cut
    // down to 32 bits it would be -1 again.
    const uint64_t widenedMinusOne = static_cast<uint64_t>(static_cast<int64_t>(-1));
    // 2147483648, the first index that no longer fits the int32_t used for edge indices.
    const uint64_t pastInt32 = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) + 1;
    // before picks the call: InsertBefore, with idx as an input of node, or InsertAfter, with idx
    // as an output of node.
    struct Case {
        const char* what;
        bool before;
        Node* node;
        uint64_t idx;
        Node* newNode;
    } cases[] = {
        {"widened -1", true, &b, widenedMinusOne, &fresh},
        {"widened -1", false, &a, widenedMinusOne, &fresh},
        {"past int32", true, &b, pastInt32, &fresh},
        {"past int32", false, &a, pastInt32, &fresh},
        {"input without producer", true, &b, 1, &fresh},
        {"new node with an output edge", true, &b, 0, &busy},
        {"new node with an output edge", false, &a, 0, &busy},
        {"new node with an input edge", true, &b, 0, &sink},
        {"new node with an input edge", false, &a, 0, &sink},
        {"same node", true, &b, 0, &b},
        {"same node", false, &a, 0, &a},
        {"foreign new node", true, &b, 0, foreign},
        {"foreign new node", false, &a, 0, foreign},
        {"foreign node", true, foreignTarget, 0, &fresh},
        {"foreign node", false, foreign, 0, &fresh},
        {"detached new node", true, &b, 0, &detached},
        {"detached new node", false, &a, 0, &detached},
        {"detached node", false, &detached, 0, &fresh},
    };
    const auto before = AllEdges(*graph_);
    const auto otherBefore = AllEdges(*other);
    for (const auto& k : cases) {
        auto& modifier = graph_->ROLE(GraphModifier);
        auto status = k.before ? modifier.InsertBefore(*k.node, k.idx, *k.newNode)
                               : modifier.InsertAfter(*k.node, k.idx, *k.newNode);
        // Most descriptions appear twice, once for each call, so the prefix is needed to tell the
        // rows apart.
        const std::string label = std::string(k.before ? "before: " : "after: ") + k.what;
        EXPECT_NE(status, GRAPH_SUCCESS) << label;
        EXPECT_EQ(AllEdges(*graph_), before) << label;
        EXPECT_EQ(AllEdges(*other), otherBefore) << label;
        EXPECT_TRUE(OutEdges(detached).empty() && InEdges(detached).empty()) << label;
    }
}

// A callback's first status other than GRAPH_SUCCESS ends the walk and is returned unchanged. The
// numbers 7, 3 and 9 are arbitrary and only show that the value gets through.
TEST_F(GraphTest, WalksStopOnFirstFailureStatus)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& c = Add("c");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, c, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(b, 0, c, 1), GRAPH_SUCCESS);

    std::vector<std::string> seen;
    auto status = graph_->ROLE(GraphListWalker).WalkAllNodes([&seen](Node& node) {
        seen.push_back(node.ROLE(NodeSpec).Name());
        // The second node fails, so c must not be seen.
        return seen.size() == 2 ? 7u : GRAPH_SUCCESS;
    });
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    seen.clear();
    EXPECT_EQ(graph_->ROLE(GraphListWalker).WalkAllNodes([&seen](Node& node) {
        seen.push_back(node.ROLE(NodeSpec).Name());
        return GRAPH_SUCCESS;
    }),
        GRAPH_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    int visits = 0;
    // In edges come by input index, so the one at input 0 stops the walk and input 1 is not
    // visited.
    EXPECT_EQ(c.ROLE(NodeWalker).ListInDataEdges([&visits](Edge& e) {
        ++visits;
        return e.DstIdx() == 0 ? 3u : GRAPH_SUCCESS;
    }),
        3u);
    EXPECT_EQ(visits, 1);
    visits = 0;
    // Fails on the second of two edges: the first success must let the walk go on, and the failure
    // of the last edge must still be returned.
    EXPECT_EQ(a.ROLE(NodeWalker).ListOutDataEdges([&visits](Edge&) { return ++visits == 2 ? 9u : GRAPH_SUCCESS; }),
        9u);
    EXPECT_EQ(visits, 2);
}

// A walk covers the edges or nodes present when it starts, so callbacks may add or remove them on
// the way.
TEST_F(GraphTest, WalksRunOverSnapshots)
{
    Node& a = Add("a");
    Node& b = Add("b");
    Node& c = Add("c");
    ASSERT_EQ(Link(a, 0, b, 0), GRAPH_SUCCESS);
    ASSERT_EQ(Link(a, 0, c, 0), GRAPH_SUCCESS);

    // Removing every out edge while walking them still visits each once.
    std::vector<EdgeKey> visited;
    EXPECT_EQ(a.ROLE(NodeWalker).ListOutDataEdges([&](Edge& e) {
        visited.emplace_back(e.SrcNode().ROLE(NodeSpec).Name(), e.SrcIdx(), e.DstNode().ROLE(NodeSpec).Name(),
            e.DstIdx());
        // The result of the removal is the callback's status, so a failed removal would end the
        // walk and fail the test.
        return graph_->ROLE(GraphModifier).RemoveEdge(e.SrcNode(), e.SrcIdx(), e.DstNode(), e.DstIdx());
    }),
        GRAPH_SUCCESS);
    EXPECT_EQ(visited, (std::vector<EdgeKey>{{"a", 0, "b", 0}, {"a", 0, "c", 0}}));
    EXPECT_TRUE(AllEdges(*graph_).empty());

    // Nodes added during a walk are not visited by it.
    std::vector<std::string> seen;
    EXPECT_EQ(graph_->ROLE(GraphListWalker).WalkAllNodes([&](Node& node) {
        seen.push_back(node.ROLE(NodeSpec).Name());
        return graph_->ROLE(GraphModifier).AddNode(MakeOp("late" + node.ROLE(NodeSpec).Name())) != nullptr
            ? GRAPH_SUCCESS
            : zu::GRAPH_FAILED;
    }),
        GRAPH_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
    // Three original nodes and one added for each of them.
    EXPECT_EQ(graph_->GetDirectNodes().size(), 6u);
}

// A node held by a shared pointer survives its graph, but its edges do not, since the nodes at
// their other ends may be gone.
TEST(GraphLifetimeTest, NodesOutliveTheirGraphWithoutEdges)
{
    std::shared_ptr<Node> kept;
    {
        auto graph = ComputeGraph::Make("short");
        Node* a = graph->ROLE(GraphModifier).AddNode(MakeOp("a"));
        Node* b = graph->ROLE(GraphModifier).AddNode(MakeOp("b"));
        ASSERT_EQ(graph->ROLE(GraphModifier).AddEdge(*a, 0, *b, 0), GRAPH_SUCCESS);
        // The edge puts b last in the order, so back() is b. This copy is what keeps the node
        // alive when the graph goes at the end of the block.
        kept = graph->GetDirectNodes().back();
        ASSERT_EQ(kept.get(), b);
    }
    // The edge from a is gone, while the name below can still be read because the descriptor lives
    // on with the node.
    EXPECT_TRUE(InEdges(*kept).empty());
    EXPECT_EQ(kept->ROLE(NodeSpec).Name(), "b");
    // It joined no other graph either.
    auto graph = ComputeGraph::Make("long");
    Node* c = graph->ROLE(GraphModifier).AddNode(MakeOp("c"));
    // Refused because kept is not a node of this graph; outliving its own does not make it free to
    // link.
    EXPECT_NE(graph->ROLE(GraphModifier).AddEdge(*c, 0, *kept, 0), GRAPH_SUCCESS);
}

// A node can be built on a null descriptor. Its name and type are then empty strings, and it can
// be walked like any other.
TEST(GraphLifetimeTest, NodeWithoutDescIsHarmless)
{
    Node bare(nullptr);
    EXPECT_EQ(bare.GetOpDesc(), nullptr);
    EXPECT_EQ(bare.ROLE(NodeSpec).Name(), "");
    EXPECT_EQ(bare.ROLE(NodeSpec).Type(), "");
    // The callback would return a failure, so success proves that it was not called.
    EXPECT_EQ(bare.ROLE(NodeWalker).ListInDataEdges([](Edge&) { return zu::GRAPH_FAILED; }), GRAPH_SUCCESS);
}

} // namespace
