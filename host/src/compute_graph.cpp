/*
 * Builds, edits and orders a graph of operator nodes. Each edge is recorded twice, in the
 * consumer's ins_ (one producer per input index) and in the producer's outs_ (a list of consumers
 * per output index), and each edit must change both sides together. The modifier, walker and
 * serializer are parts of the graph that refer back to it. Edits check ownership and cycles before
 * they change anything, and walks visit the nodes in an order computed afresh by TopoOrder.
 */
#include "zu/compute_graph.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <queue>
#include <utility>

namespace zu {

namespace {

// Indexes arrive as uint64_t but are stored as int32_t; larger ones are refused before the cast
// could change their value.
constexpr uint64_t MAX_INDEX = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

} // namespace

GraphModifier::GraphModifier(ComputeGraph& graph) : graph_(graph) {}

Node* GraphModifier::AddNode(const std::shared_ptr<OpDesc>& opDesc)
{
    if (opDesc == nullptr) {
        return nullptr;
    }
    return graph_.AppendNode(opDesc);
}

// Fails for foreign nodes, negative indexes, a self-edge, an input that already has a producer, or
// an edge that would close a cycle.
GraphStatus GraphModifier::AddEdge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx)
{
    if (!graph_.Owns(src) || !graph_.Owns(dst) || srcIdx < 0 || dstIdx < 0 || &src == &dst) {
        return GRAPH_FAILED;
    }
    if (dst.ins_.find(dstIdx) != dst.ins_.end()) {
        return GRAPH_FAILED;
    }
    bool cycle = true;
    // The new edge closes a cycle exactly when dst already leads to src. With A to B to C in
    // place, adding C to A searches from A, finds C and is refused. A search that runs out of
    // memory also refuses the edge.
    if (!graph_.Reaches(dst, src, cycle) || cycle) {
        return GRAPH_FAILED;
    }
    return graph_.Connect(src, srcIdx, dst, dstIdx) ? GRAPH_SUCCESS : GRAPH_FAILED;
}

// Both records of the edge are located before either is erased, so a mismatch in any of the four
// arguments leaves the graph unchanged.
GraphStatus GraphModifier::RemoveEdge(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx)
{
    if (!graph_.Owns(src) || !graph_.Owns(dst)) {
        return GRAPH_FAILED;
    }
    auto in = dst.ins_.find(dstIdx);
    if (in == dst.ins_.end() || in->second.node != &src || in->second.idx != srcIdx) {
        return GRAPH_FAILED;
    }
    auto out = src.outs_.find(srcIdx);
    if (out == src.outs_.end()) {
        return GRAPH_FAILED;
    }
    auto& consumers = out->second;
    auto pos = std::find_if(consumers.begin(), consumers.end(),
        [&dst, dstIdx](const Node::Endpoint& c) { return c.node == &dst && c.idx == dstIdx; });
    if (pos == consumers.end()) {
        return GRAPH_FAILED;
    }
    consumers.erase(pos);
    // An output without consumers keeps no entry, so an empty outs_ means the node feeds nothing;
    // Reaches relies on that for its shortcut.
    if (consumers.empty()) {
        src.outs_.erase(out);
    }
    dst.ins_.erase(in);
    return GRAPH_SUCCESS;
}

// Scans in insertion order, so with duplicate names the node added first is returned. Nodes
// without a descriptor are passed over.
Node* GraphModifier::FindNode(const std::string& name) const
{
    for (const auto& node : graph_.nodes_) {
        if (node->opDesc_ != nullptr && node->opDesc_->GetName() == name) {
            return node.get();
        }
    }
    return nullptr;
}

// Splits the edge feeding input inIdx: P:2 to node:1 becomes P:2 to newNode:0 and newNode:0 to
// node:1. That input must already have a producer, and newNode must be unconnected, which also
// means no cycle can arise.
GraphStatus GraphModifier::InsertBefore(Node& node, uint64_t inIdx, Node& newNode)
{
    if (inIdx > MAX_INDEX || !graph_.Owns(node) || !graph_.Owns(newNode) || &node == &newNode ||
        newNode.HasDataEdges()) {
        return GRAPH_FAILED;
    }
    const auto idx = static_cast<int32_t>(inIdx);
    auto in = node.ins_.find(idx);
    if (in == node.ins_.end()) {
        return GRAPH_FAILED;
    }
    const Node::Endpoint producer = in->second;
    auto out = producer.node->outs_.find(producer.idx);
    if (out == producer.node->outs_.end()) {
        return GRAPH_FAILED;
    }
    auto pos = std::find_if(out->second.begin(), out->second.end(),
        [&node, idx](const Node::Endpoint& c) { return c.node == &node && c.idx == idx; });
    if (pos == out->second.end()) {
        return GRAPH_FAILED;
    }
    // Everything that allocates is built first, so a failure changes nothing.
    std::map<int32_t, Node::Endpoint> newIns;
    std::map<int32_t, std::vector<Node::Endpoint>> newOuts;
    try {
        newIns.emplace(0, producer);
        newOuts.emplace(0, std::vector<Node::Endpoint>{Node::Endpoint{&node, idx}});
    } catch (const std::bad_alloc&) {
        return GRAPH_FAILED;
    }
    newNode.ins_.swap(newIns);
    newNode.outs_.swap(newOuts);
    // newNode takes node's place among the producer's consumers.
    *pos = Node::Endpoint{&newNode, 0};
    in->second = Node::Endpoint{&newNode, 0};
    return GRAPH_SUCCESS;
}

// Moves every consumer of output outIdx over to output 0 of newNode, and makes newNode the only
// consumer of that output. With node:0 feeding A:0 and B:1, the result is node:0 to newNode:0, and
// newNode:0 to A:0 and B:1. An output without consumers is accepted too; newNode then ends up with
// an input and no outputs.
GraphStatus GraphModifier::InsertAfter(Node& node, uint64_t outIdx, Node& newNode)
{
    if (outIdx > MAX_INDEX || !graph_.Owns(node) || !graph_.Owns(newNode) || &node == &newNode ||
        newNode.HasDataEdges()) {
        return GRAPH_FAILED;
    }
    const auto idx = static_cast<int32_t>(outIdx);
    auto out = node.outs_.find(idx);
    std::map<int32_t, Node::Endpoint> newIns;
    std::map<int32_t, std::vector<Node::Endpoint>> newOuts;
    std::vector<Node::Endpoint> onlyNewNode;
    try {
        newIns.emplace(0, Node::Endpoint{&node, idx});
        if (out != node.outs_.end()) {
            newOuts.emplace(0, out->second);
        }
        onlyNewNode.push_back(Node::Endpoint{&newNode, 0});
        if (out == node.outs_.end()) {
            // The one step that may still fail, taken before any other change.
            node.outs_.emplace(idx, std::move(onlyNewNode));
        }
    } catch (const std::bad_alloc&) {
        return GRAPH_FAILED;
    }
    // If the entry was only just added, out still equals end() and there are no consumers to
    // redirect.
    if (out != node.outs_.end()) {
        for (const Node::Endpoint& consumer : out->second) {
            // The lookup is dereferenced without a test because each consumer listed in outs_ has
            // a matching entry in its ins_.
            consumer.node->ins_.find(consumer.idx)->second = Node::Endpoint{&newNode, 0};
        }
        // The swap allocates nothing. The old consumer list was already copied into newOuts and
        // ends with onlyNewNode.
        out->second.swap(onlyNewNode);
    }
    newNode.ins_.swap(newIns);
    newNode.outs_.swap(newOuts);
    return GRAPH_SUCCESS;
}

GraphListWalker::GraphListWalker(const ComputeGraph& graph) : graph_(graph) {}

// The order is fixed before the first callback and shares ownership of the nodes, so edges changed
// by a callback do not alter the current walk. The first status other than GRAPH_SUCCESS ends the
// walk and is returned as it is.
GraphStatus GraphListWalker::WalkAllNodes(const std::function<GraphStatus(Node&)>& callback) const
{
    std::vector<std::shared_ptr<Node>> order;
    if (!graph_.TopoOrder(order)) {
        return GRAPH_FAILED;
    }
    for (const auto& node : order) {
        GraphStatus status = callback(*node);
        if (status != GRAPH_SUCCESS) {
            return status;
        }
    }
    return GRAPH_SUCCESS;
}

GraphSerializer::GraphSerializer(ComputeGraph& graph) : graph_(graph) {}

// A failed allocation gives an empty list, the same result as for a graph without nodes.
std::vector<std::shared_ptr<Node>> LegacyGraph::GetDirectNodes() const
{
    std::vector<std::shared_ptr<Node>> order;
    if (!static_cast<const ComputeGraph*>(this)->TopoOrder(order)) {
        order.clear();
    }
    return order;
}

std::shared_ptr<ComputeGraph> ComputeGraph::Make(const std::string& name)
{
    try {
        return std::shared_ptr<ComputeGraph>(new ComputeGraph(name));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The three roles are bound to this object for its whole life, so SwapContents leaves them in
// place.
ComputeGraph::ComputeGraph(const std::string& name)
    : name_(name), modifier_(*this), listWalker_(*this), serializer_(*this)
{
}

ComputeGraph::~ComputeGraph()
{
    // Someone may still hold a node; it must not point into a dead graph.
    for (const auto& node : nodes_) {
        node->Detach();
    }
}

const std::string& ComputeGraph::GetName() const
{
    return name_;
}

void ComputeGraph::SetName(const std::string& name)
{
    name_ = name;
}

GraphModifier& ComputeGraph::GraphModifierRole()
{
    return modifier_;
}

GraphListWalker& ComputeGraph::GraphListWalkerRole()
{
    return listWalker_;
}

const GraphListWalker& ComputeGraph::GraphListWalkerRole() const
{
    return listWalker_;
}

GraphSerializer& ComputeGraph::GraphSerializerRole()
{
    return serializer_;
}

const GraphSerializer& ComputeGraph::GraphSerializerRole() const
{
    return serializer_;
}

bool ComputeGraph::Owns(const Node& node) const
{
    return node.owner_ == this;
}

// seq_ is the node's position in nodes_. Reaches, TopoOrder and the serializer use it as an index,
// so the two must stay in step. The returned pointer does not share ownership.
Node* ComputeGraph::AppendNode(const std::shared_ptr<OpDesc>& opDesc)
{
    try {
        auto node = std::make_shared<Node>(opDesc);
        nodes_.push_back(node);
        node->owner_ = this;
        node->seq_ = nodes_.size() - 1;
        return node.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Adds both records of an edge or neither. It checks neither ownership nor cycles, which is left
// to the caller, and returns false both for an occupied input and for lack of memory.
bool ComputeGraph::Connect(Node& src, int32_t srcIdx, Node& dst, int32_t dstIdx)
{
    std::map<int32_t, Node::Endpoint>::iterator in;
    try {
        auto placed = dst.ins_.emplace(dstIdx, Node::Endpoint{&src, srcIdx});
        if (!placed.second) {
            return false;
        }
        in = placed.first;
    } catch (const std::bad_alloc&) {
        return false;
    }
    try {
        auto out = src.outs_.find(srcIdx);
        if (out == src.outs_.end()) {
            src.outs_.emplace(srcIdx, std::vector<Node::Endpoint>{Node::Endpoint{&dst, dstIdx}});
        } else {
            out->second.push_back(Node::Endpoint{&dst, dstIdx});
        }
    } catch (const std::bad_alloc&) {
        // Takes back the consumer's record, since an input without a matching entry in outs_ would
        // break later edits.
        dst.ins_.erase(in);
        return false;
    }
    return true;
}

// The return value says whether the search could be completed, and reaches carries the answer. A
// node counts as reaching itself.
bool ComputeGraph::Reaches(const Node& from, const Node& to, bool& reaches) const
{
    // Common when building front to back: nothing to search.
    if (&from != &to && (from.outs_.empty() || to.ins_.empty())) {
        reaches = false;
        return true;
    }
    try {
        std::vector<char> seen(nodes_.size(), 0);
        std::vector<const Node*> stack{&from};
        seen[from.seq_] = 1;
        while (!stack.empty()) {
            const Node* cur = stack.back();
            stack.pop_back();
            if (cur == &to) {
                reaches = true;
                return true;
            }
            for (const auto& out : cur->outs_) {
                for (const Node::Endpoint& consumer : out.second) {
                    // Marking nodes when they are pushed, not when popped, puts each on the stack
                    // at most once, even where paths join again.
                    if (seen[consumer.node->seq_] == 0) {
                        seen[consumer.node->seq_] = 1;
                        stack.push_back(consumer.node);
                    }
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    reaches = false;
    return true;
}

// Returns false only when memory runs out. With a cycle it still returns true, but the nodes on
// the cycle and those depending on it are missing, so a caller that must detect cycles compares
// sizes. For nodes 0, 1, 2 with one edge from 2 to 0, the order is 1, 2, 0.
bool ComputeGraph::TopoOrder(std::vector<std::shared_ptr<Node>>& order) const
{
    // Kahn's algorithm; the heap on insertion position breaks ties. Not cached,
    // so const use from several threads stays safe.
    try {
        std::vector<size_t> pending(nodes_.size(), 0);
        std::priority_queue<size_t, std::vector<size_t>, std::greater<size_t>> ready;
        for (size_t i = 0; i < nodes_.size(); ++i) {
            // Counts connected inputs, not distinct producers. A producer feeding two inputs of
            // one node appears twice among the consumers and so lowers the count twice.
            pending[i] = nodes_[i]->ins_.size();
            if (pending[i] == 0) {
                ready.push(i);
            }
        }
        std::vector<std::shared_ptr<Node>> sorted;
        sorted.reserve(nodes_.size());
        while (!ready.empty()) {
            size_t i = ready.top();
            ready.pop();
            sorted.push_back(nodes_[i]);
            for (const auto& out : nodes_[i]->outs_) {
                for (const Node::Endpoint& consumer : out.second) {
                    if (--pending[consumer.node->seq_] == 0) {
                        ready.push(consumer.node->seq_);
                    }
                }
            }
        }
        order.swap(sorted);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Exchanges name, attributes and nodes, then points each node at its new graph, since Owns
// compares owner_. The seq_ values stay right because the node vectors are exchanged whole.
void ComputeGraph::SwapContents(ComputeGraph& other) noexcept
{
    name_.swap(other.name_);
    SwapAttrs(other);
    nodes_.swap(other.nodes_);
    for (const auto& node : nodes_) {
        node->owner_ = this;
    }
    for (const auto& node : other.nodes_) {
        node->owner_ = &other;
    }
}

} // namespace zu
