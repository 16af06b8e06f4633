/*
 * Gives a graph node two views of itself, one that reads the name and type of its operator
 * description and one that walks its data edges. Both views refer back to the node instead of
 * copying it, so they show its current state and are valid only while it lives. A walk first
 * collects the edges into a local list, then calls the visitor on them until one call returns a
 * status other than GRAPH_SUCCESS.
 */
#include "zu/node.h"

#include <new>
#include <utility>

namespace zu {

namespace {

// Name() and Type() return references, so their fallback needs static storage; a temporary string
// would dangle.
const std::string& NoName()
{
    static const std::string none;
    return none;
}

GraphStatus VisitAll(std::vector<Edge>& edges, const std::function<GraphStatus(Edge&)>& visitor)
{
    for (Edge& edge : edges) {
        const GraphStatus status = visitor(edge);
        if (status != GRAPH_SUCCESS) {
            return status;
        }
    }
    return GRAPH_SUCCESS;
}

} // namespace

Edge::Edge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx)
    : src_(&src), srcIdx_(srcIdx), dst_(&dst), dstIdx_(dstIdx)
{
}

Node& Edge::SrcNode() const
{
    return *src_;
}

int32_t Edge::SrcIdx() const
{
    return srcIdx_;
}

Node& Edge::DstNode() const
{
    return *dst_;
}

int32_t Edge::DstIdx() const
{
    return dstIdx_;
}

NodeSpec::NodeSpec(const Node& node) : node_(node) {}

const std::string& NodeSpec::Name() const
{
    return node_.opDesc_ != nullptr ? node_.opDesc_->GetName() : NoName();
}

const std::string& NodeSpec::Type() const
{
    return node_.opDesc_ != nullptr ? node_.opDesc_->GetType() : NoName();
}

std::shared_ptr<zu::OpDesc> NodeSpec::OpDesc() const
{
    return node_.opDesc_;
}

NodeWalker::NodeWalker(const Node& node) : node_(node) {}

GraphStatus NodeWalker::ListInDataEdges(const std::function<GraphStatus(Edge&)>& visitor) const
{
    Node& self = const_cast<Node&>(node_);
    std::vector<Edge> edges;
    try {
        edges.reserve(node_.ins_.size());
        for (const auto& in : node_.ins_) {
            // The map key is this node's input index and the value names the producer: key 1 with
            // endpoint (A, 0) becomes the edge A:0 to self:1.
            edges.emplace_back(*in.second.node, in.second.idx, self, in.first);
        }
    } catch (const std::bad_alloc&) {
        return GRAPH_FAILED;
    }
    // The visitor runs on the local list, so it may change ins_ without invalidating the loop. The
    // call sits outside the try block, so an exception from the visitor reaches the caller.
    return VisitAll(edges, visitor);
}

GraphStatus NodeWalker::ListOutDataEdges(const std::function<GraphStatus(Edge&)>& visitor) const
{
    Node& self = const_cast<Node&>(node_);
    std::vector<Edge> edges;
    try {
        for (const auto& out : node_.outs_) {
            for (const Node::Endpoint& consumer : out.second) {
                edges.emplace_back(self, out.first, *consumer.node, consumer.idx);
            }
        }
    } catch (const std::bad_alloc&) {
        return GRAPH_FAILED;
    }
    return VisitAll(edges, visitor);
}

LegacyNode::LegacyNode(std::shared_ptr<OpDesc> opDesc) : opDesc_(std::move(opDesc)) {}

LegacyNode::~LegacyNode() = default;

std::shared_ptr<OpDesc> LegacyNode::GetOpDesc() const
{
    return opDesc_;
}

Node::Node(std::shared_ptr<zu::OpDesc> opDesc) : LegacyNode(std::move(opDesc)), identity_(*this), walker_(*this) {}

Node::~Node() = default;

NodeSpec& Node::NodeSpecRole()
{
    return identity_;
}

const NodeSpec& Node::NodeSpecRole() const
{
    return identity_;
}

NodeWalker& Node::NodeWalkerRole()
{
    return walker_;
}

const NodeWalker& Node::NodeWalkerRole() const
{
    return walker_;
}

bool Node::HasDataEdges() const
{
    return !ins_.empty() || !outs_.empty();
}

// Clears this node's side only; entries that neighbours hold for it stay in their maps.
void Node::Detach()
{
    ins_.clear();
    outs_.clear();
    owner_ = nullptr;
    seq_ = 0;
}

} // namespace zu
