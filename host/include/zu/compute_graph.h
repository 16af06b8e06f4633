// A compute graph: nodes joined by data edges, always acyclic, plus its own
// name and attributes. Used through roles: graph->ROLE(GraphModifier).AddNode(...).
#ifndef ZU_COMPUTE_GRAPH_H
#define ZU_COMPUTE_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zu/attr_holder.h"
#include "zu/buffer.h"
#include "zu/graph_status.h"
#include "zu/node.h"
#include "zu/op_desc.h"

namespace zu {

class ComputeGraph;
class GraphCodec;

class GraphModifier {
public:
    GraphModifier(const GraphModifier&) = delete;
    GraphModifier& operator=(const GraphModifier&) = delete;

    // A new node without edges, named and typed after its description; nullptr
    // for an empty description or when out of memory. Names may repeat.
    Node* AddNode(const std::shared_ptr<OpDesc>& opDesc);
    // Fails, changing nothing, for a node of another graph, a negative index,
    // an input that already has a producer, or an edge closing a cycle.
    // Indices need not match the op descriptions' counts.
    GraphStatus AddEdge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx);
    GraphStatus RemoveEdge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx);
    // First node added with that name.
    Node* FindNode(const std::string& name) const;
    // newNode's input 0 takes over node's producer of input inIdx (in the same
    // place among that output's consumers) and newNode's output 0 feeds inIdx.
    GraphStatus InsertBefore(Node& node, uint64_t inIdx, Node& newNode);
    // newNode's input 0 is fed by node's output outIdx, and the consumers of
    // that output, in their order, take newNode's output 0 instead.
    GraphStatus InsertAfter(Node& node, uint64_t outIdx, Node& newNode);

private:
    friend class ComputeGraph;
    explicit GraphModifier(ComputeGraph& graph);

    ComputeGraph& graph_;
};

class GraphListWalker {
public:
    GraphListWalker(const GraphListWalker&) = delete;
    GraphListWalker& operator=(const GraphListWalker&) = delete;

    // In GetDirectNodes order over a snapshot; a non-zero callback status
    // stops the walk and becomes its result.
    GraphStatus WalkAllNodes(const std::function<GraphStatus(Node&)>& callback) const;

private:
    friend class ComputeGraph;
    explicit GraphListWalker(const ComputeGraph& graph);

    const ComputeGraph& graph_;
};

class GraphSerializer {
public:
    GraphSerializer(const GraphSerializer&) = delete;
    GraphSerializer& operator=(const GraphSerializer&) = delete;

    bool Save(Buffer& buffer) const;
    // Replaces the graph's name, attributes and nodes; on failure the graph is
    // left as it was. The previous nodes are left without edges.
    bool Load(const uint8_t* data, size_t size);
    // The same; on failure `reason` says what is wrong and where, e.g.
    // "edge 3: destination index out of range".
    bool Load(const uint8_t* data, size_t size, std::string& reason);
    // For tools that edit saved bytes on purpose: writes the payload length
    // and CRC of the current format again so that the edited payload is what
    // Load parses. False when the bytes do not start with that format's header.
    static bool Reseal(uint8_t* data, size_t size);
    // True when the bytes start with the header of the current format, whose
    // CRC lets Load find damage; false for the older format without it (still
    // loaded) and for anything else.
    static bool IsChecked(const uint8_t* data, size_t size);

private:
    friend class ComputeGraph;
    explicit GraphSerializer(ComputeGraph& graph);

    ComputeGraph& graph_;
};

class LegacyGraph {
public:
    // Producers before consumers; among nodes ready together, the one added first.
    std::vector<std::shared_ptr<Node>> GetDirectNodes() const;

protected:
    ~LegacyGraph() = default;

private:
    friend class ComputeGraph;
    LegacyGraph() = default;
};

class ComputeGraph : public LegacyGraph, public AttrHolder {
public:
    // An empty graph, or an empty handle when out of memory.
    static std::shared_ptr<ComputeGraph> Make(const std::string& name);

    ComputeGraph(const ComputeGraph&) = delete;
    ComputeGraph& operator=(const ComputeGraph&) = delete;
    ~ComputeGraph() override;

    const std::string& GetName() const;
    void SetName(const std::string& name);

    GraphModifier& GraphModifierRole();
    GraphListWalker& GraphListWalkerRole();
    const GraphListWalker& GraphListWalkerRole() const;
    GraphSerializer& GraphSerializerRole();
    const GraphSerializer& GraphSerializerRole() const;

private:
    friend class LegacyGraph;
    friend class GraphModifier;
    friend class GraphListWalker;
    friend class GraphSerializer;
    friend class GraphCodec;

    explicit ComputeGraph(const std::string& name);

    bool Owns(const Node& node) const;
    // Appends a new node; nullptr when out of memory.
    Node* AppendNode(const std::shared_ptr<OpDesc>& opDesc);
    // Attaches without the cycle check; false for a taken input or no memory.
    bool Connect(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx);
    bool Reaches(const Node& from, const Node& to, bool& reaches) const;
    bool TopoOrder(std::vector<std::shared_ptr<Node>>& order) const;
    // Swaps name, attributes and nodes with other.
    void SwapContents(ComputeGraph& other) noexcept;

    std::string name_;
    std::vector<std::shared_ptr<Node>> nodes_; // insertion order
    GraphModifier modifier_;
    GraphListWalker listWalker_;
    GraphSerializer serializer_;
};

} // namespace zu

#endif // ZU_COMPUTE_GRAPH_H
