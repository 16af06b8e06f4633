// Nodes of a compute graph, their data edges and the roles through which
// they are used: node.ROLE(NodeSpec).Name(), node.ROLE(NodeWalker)...
#ifndef ZU_NODE_H
#define ZU_NODE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu/graph_status.h"
#include "zu/op_desc.h"

// obj.ROLE(X) names the X role of obj, that is obj.XRole().
#ifndef ROLE
#define ROLE(role) role##Role()
#endif

namespace zu {

class Node;
class ComputeGraph;
class GraphModifier;
class GraphCodec;

// A data edge: output srcIdx of the source feeds input dstIdx of the destination.
class Edge {
public:
    Edge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx);

    Node& SrcNode() const;
    int32_t SrcIdx() const;
    Node& DstNode() const;
    int32_t DstIdx() const;

private:
    Node* src_;
    int32_t srcIdx_;
    Node* dst_;
    int32_t dstIdx_;
};

class NodeSpec {
public:
    NodeSpec(const NodeSpec&) = delete;
    NodeSpec& operator=(const NodeSpec&) = delete;

    // The op description's name and type; empty for a node made without one.
    const std::string& Name() const;
    const std::string& Type() const;
    std::shared_ptr<zu::OpDesc> OpDesc() const;

private:
    friend class Node;
    explicit NodeSpec(const Node& node);

    const Node& node_;
};

// Walks run over a snapshot taken first, so a visitor may change the graph.
// A non-zero visitor status stops the walk and becomes its result.
class NodeWalker {
public:
    NodeWalker(const NodeWalker&) = delete;
    NodeWalker& operator=(const NodeWalker&) = delete;

    // Each input edge once, by input index.
    GraphStatus ListInDataEdges(const std::function<GraphStatus(Edge&)>& visitor) const;
    // By output index, then in the order the consumers were attached.
    GraphStatus ListOutDataEdges(const std::function<GraphStatus(Edge&)>& visitor) const;

private:
    friend class Node;
    explicit NodeWalker(const Node& node);

    const Node& node_;
};

class LegacyNode {
public:
    virtual ~LegacyNode();

    std::shared_ptr<OpDesc> GetOpDesc() const;

protected:
    explicit LegacyNode(std::shared_ptr<OpDesc> opDesc);

    std::shared_ptr<OpDesc> opDesc_;
};

// Held by its graph in a shared handle. A node's edges only ever join nodes of
// its own graph; when the graph goes away its nodes are left without edges.
class Node : public LegacyNode {
public:
    // A node made here belongs to no graph; graphs make their own in AddNode.
    explicit Node(std::shared_ptr<zu::OpDesc> opDesc);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() override;

    NodeSpec& NodeSpecRole();
    const NodeSpec& NodeSpecRole() const;
    NodeWalker& NodeWalkerRole();
    const NodeWalker& NodeWalkerRole() const;

private:
    friend class NodeSpec;
    friend class NodeWalker;
    friend class ComputeGraph;
    friend class GraphModifier;
    friend class GraphCodec;

    struct Endpoint {
        Node* node;
        int32_t idx;
    };

    bool HasDataEdges() const;
    void Detach();

    NodeSpec identity_;
    NodeWalker walker_;
    ComputeGraph* owner_ = nullptr;
    size_t seq_ = 0;                                     // insertion position in the owner
    std::map<int32_t, Endpoint> ins_;                    // input index -> producer
    std::map<int32_t, std::vector<Endpoint>> outs_;      // output index -> consumers, never empty
};

} // namespace zu

#endif // ZU_NODE_H
