// Small builders and comparisons shared by the graph model tests.
#ifndef TESTS_HOST_GRAPH_TEST_UTIL_H
#define TESTS_HOST_GRAPH_TEST_UTIL_H

#include <functional>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "zu/graph.h"

namespace zu_test {

// Input i has shape {1, i + 1} in the default format and output i has shape {2, i + 1} in NHWC, so
// no two descriptions of one op are equal and a lost or swapped one shows up in a comparison. With
// two inputs and one output the shapes are {1, 1}, {1, 2} and {2, 1}.
inline std::shared_ptr<zu::OpDesc> MakeOp(const std::string& name, const std::string& type = "Op",
    size_t inputs = 1, size_t outputs = 1)
{
    auto op = std::make_shared<zu::OpDesc>(name, type);
    for (size_t i = 0; i < inputs; ++i) {
        op->AddInputDesc(zu::TensorDesc(zu::Shape({1, static_cast<int64_t>(i) + 1})));
    }
    for (size_t i = 0; i < outputs; ++i) {
        op->AddOutputDesc(zu::TensorDesc(zu::Shape({2, static_cast<int64_t>(i) + 1}), zu::FORMAT_NHWC));
    }
    return op;
}

// Names come in the order of GetDirectNodes and repeated names are kept, so a test can compare the
// whole node order at once.
inline std::vector<std::string> NodeNames(const zu::ComputeGraph& graph)
{
    std::vector<std::string> names;
    for (const auto& node : graph.GetDirectNodes()) {
        names.push_back(node->ROLE(NodeSpec).Name());
    }
    return names;
}

using EdgeKey = std::tuple<std::string, int32_t, std::string, int32_t>;

// The key ("a", 0, "b", 1) becomes a:0->b:1.
inline std::string Describe(const EdgeKey& e)
{
    std::ostringstream out;
    out << std::get<0>(e) << ":" << std::get<1>(e) << "->" << std::get<2>(e) << ":" << std::get<3>(e);
    return out.str();
}

// A visitor that records each edge it is shown.
inline std::function<zu::GraphStatus(zu::Edge&)> EdgeRecorder(std::vector<EdgeKey>& edges)
{
    // The returned function holds a reference to the caller's vector, so the vector must outlive
    // it. Keys hold names, not node pointers, so edges of nodes that share a name can give equal
    // keys.
    return [&edges](zu::Edge& e) {
        edges.emplace_back(e.SrcNode().ROLE(NodeSpec).Name(), e.SrcIdx(), e.DstNode().ROLE(NodeSpec).Name(),
            e.DstIdx());
        return zu::GRAPH_SUCCESS;
    };
}

inline std::vector<EdgeKey> OutEdges(const zu::Node& node)
{
    std::vector<EdgeKey> edges;
    node.ROLE(NodeWalker).ListOutDataEdges(EdgeRecorder(edges));
    return edges;
}

// The source still comes first in each key, so an edge seen from its consumer has the same key as
// OutEdges gives for its producer.
inline std::vector<EdgeKey> InEdges(const zu::Node& node)
{
    std::vector<EdgeKey> edges;
    node.ROLE(NodeWalker).ListInDataEdges(EdgeRecorder(edges));
    return edges;
}

// Every out edge of every node, in walk order then consumer order.
inline std::vector<EdgeKey> AllEdges(const zu::ComputeGraph& graph)
{
    std::vector<EdgeKey> edges;
    for (const auto& node : graph.GetDirectNodes()) {
        // Edges are gathered from the producer's side alone, so an edge is not listed a second
        // time for its consumer.
        auto out = OutEdges(*node);
        edges.insert(edges.end(), out.begin(), out.end());
    }
    return edges;
}

// Same name, attributes, node order, op descriptions and edges in the same
// visit order. Nodes are matched by position, so repeated names are fine.
inline void ExpectSameGraph(const zu::ComputeGraph& expected, const zu::ComputeGraph& actual)
{
    EXPECT_EQ(expected.GetName(), actual.GetName());
    EXPECT_TRUE(expected.AttrsEqual(actual)) << "graph attributes differ";
    auto a = expected.GetDirectNodes();
    auto b = actual.GetDirectNodes();
    // The loops below index both vectors up to a.size(), so unequal sizes must stop here. The
    // assertion returns from this helper, not from the calling test.
    ASSERT_EQ(a.size(), b.size());
    std::map<const zu::Node*, size_t> posA;
    std::map<const zu::Node*, size_t> posB;
    for (size_t i = 0; i < a.size(); ++i) {
        // Positions stand in for node pointers, which differ between two graphs even when the
        // graphs match.
        posA[a[i].get()] = i;
        posB[b[i].get()] = i;
    }
    using PosEdge = std::tuple<size_t, int32_t, size_t, int32_t>;
    // An edge from output 0 of the first node to input 1 of the third becomes (0, 0, 2, 1). The
    // at() call throws if an edge touches a node that is not among the direct nodes.
    auto edgesOf = [](const zu::Node& node, std::map<const zu::Node*, size_t>& pos, bool out) {
        std::vector<PosEdge> edges;
        auto visit = [&](zu::Edge& e) {
            edges.emplace_back(pos.at(&e.SrcNode()), e.SrcIdx(), pos.at(&e.DstNode()), e.DstIdx());
            return zu::GRAPH_SUCCESS;
        };
        if (out) {
            node.ROLE(NodeWalker).ListOutDataEdges(visit);
        } else {
            node.ROLE(NodeWalker).ListInDataEdges(visit);
        }
        return edges;
    };
    for (size_t i = 0; i < a.size(); ++i) {
        // Both descriptions are dereferenced below, so a null one ends the comparison.
        ASSERT_NE(a[i]->GetOpDesc(), nullptr);
        ASSERT_NE(b[i]->GetOpDesc(), nullptr);
        EXPECT_TRUE(*a[i]->GetOpDesc() == *b[i]->GetOpDesc()) << "op description differs at position " << i
                                                              << " (" << a[i]->ROLE(NodeSpec).Name() << ")";
        EXPECT_EQ(edgesOf(*a[i], posA, true), edgesOf(*b[i], posB, true)) << "out edges differ at " << i;
        // The vectors compare in order. In edges are checked as well because the order in which a
        // consumer sees its edges does not follow from the producers' lists.
        EXPECT_EQ(edgesOf(*a[i], posA, false), edgesOf(*b[i], posB, false)) << "in edges differ at " << i;
    }
}

inline std::vector<uint8_t> SaveBytes(const zu::ComputeGraph& graph)
{
    zu::Buffer buffer;
    // A failed save marks the test as failed but does not stop it. The bytes are copied out
    // because the buffer ends with this function; null data with size 0 gives an empty vector.
    EXPECT_TRUE(graph.ROLE(GraphSerializer).Save(buffer));
    const uint8_t* data = buffer.GetData();
    return std::vector<uint8_t>(data, data + buffer.GetSize());
}

} // namespace zu_test

#endif // TESTS_HOST_GRAPH_TEST_UTIL_H
