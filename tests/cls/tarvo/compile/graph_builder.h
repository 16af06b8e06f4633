// Declarative graph fixture for the compile-side tests, and readable
// descriptions of a graph for EXPECT_EQ comparisons.
//
// Usage:
//
//     using namespace tarvo_test;
//     auto graph = GraphBuilder("g")
//         .Node("in", "Data").Out({1, 3, 8, 8}, zu::DT_FLOAT)
//         .Node("rs", "ResizeBilinear").AttrInt("format", 0).AttrBool("align_corners", true)
//             .In({1, 3, 8, 8}).Out({1, 3, 16, 16})
//         .Node("out", "NetOutput").In({1, 3, 16, 16}).Out({1, 3, 16, 16})
//         .Edge("in", "rs")                 // output 0 -> input 0
//         .Edge("rs", 0, "out", 0)
//         .Build();                         // nullptr (and a test failure) on a bad declaration
//     ASSERT_NE(graph, nullptr);
//     EXPECT_EQ(NodeNames(*graph), (Names{"in", "rs", "out"}));
//     EXPECT_EQ(Edges(*graph), (EdgeList{{"in", 0, "rs", 0}, {"rs", 0, "out", 0}}));
//     EXPECT_EQ(Inputs(*graph, "rs"), (TensorList{T({1, 3, 8, 8})}));
//     EXPECT_EQ(AttrText(*graph, "rs", "OutImageShape"), "[16, 16]");
//     EXPECT_EQ(Describe(*graph), expectedText);   // whole graph, one line per node/edge
//
// Tensors default to half precision (data type 1) and NCHW. In()/Out()/Attr*()
// apply to the node declared last. Nodes are added in declaration order, edges
// in declaration order (which fixes the consumer order of an output).
#ifndef TESTS_CLS_TARVO_COMPILE_GRAPH_BUILDER_H
#define TESTS_CLS_TARVO_COMPILE_GRAPH_BUILDER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zu/graph.h"

namespace tarvo_test {

// One tensor description: dimensions, data type, format.
struct Tensor {
    std::vector<int64_t> dims;
    zu::DataType dtype = zu::DT_FLOAT16;
    zu::Format format = zu::FORMAT_NCHW;

    bool operator==(const Tensor& o) const { return dims == o.dims && dtype == o.dtype && format == o.format; }
    bool operator!=(const Tensor& o) const { return !(*this == o); }
};

inline Tensor T(std::vector<int64_t> dims, zu::DataType dtype = zu::DT_FLOAT16, zu::Format format = zu::FORMAT_NCHW)
{
    return Tensor{std::move(dims), dtype, format};
}

inline Tensor ToTensor(const zu::TensorDesc& desc)
{
    return Tensor{desc.GetShape().GetDims(), desc.GetDataType(), desc.GetFormat()};
}

inline zu::TensorDesc ToDesc(const Tensor& t)
{
    return zu::TensorDesc(zu::Shape(t.dims), t.format, t.dtype);
}

inline std::ostream& operator<<(std::ostream& os, const Tensor& t)
{
    os << "[";
    for (size_t i = 0; i < t.dims.size(); ++i) {
        os << (i == 0 ? "" : ",") << t.dims[i];
    }
    return os << "] dt=" << static_cast<int32_t>(t.dtype) << " fmt=" << static_cast<int32_t>(t.format);
}

// One data edge by node names.
struct EdgeDesc {
    std::string src;
    int32_t srcIdx = 0;
    std::string dst;
    int32_t dstIdx = 0;

    bool operator==(const EdgeDesc& o) const
    {
        return src == o.src && srcIdx == o.srcIdx && dst == o.dst && dstIdx == o.dstIdx;
    }
    bool operator!=(const EdgeDesc& o) const { return !(*this == o); }
    bool operator<(const EdgeDesc& o) const
    {
        if (src != o.src) {
            return src < o.src;
        }
        if (srcIdx != o.srcIdx) {
            return srcIdx < o.srcIdx;
        }
        if (dst != o.dst) {
            return dst < o.dst;
        }
        return dstIdx < o.dstIdx;
    }
};

inline std::ostream& operator<<(std::ostream& os, const EdgeDesc& e)
{
    return os << e.src << ":" << e.srcIdx << "->" << e.dst << ":" << e.dstIdx;
}

using Names = std::vector<std::string>;
using EdgeList = std::vector<EdgeDesc>;
using TensorList = std::vector<Tensor>;

class GraphBuilder {
public:
    explicit GraphBuilder(std::string name = "graph") : name_(std::move(name)) {}

    GraphBuilder& Node(const std::string& name, const std::string& type)
    {
        nodes_.push_back(NodeDecl{name, type, std::make_shared<zu::OpDesc>(name, type)});
        return *this;
    }
    GraphBuilder& In(std::vector<int64_t> dims, zu::DataType dtype = zu::DT_FLOAT16,
        zu::Format format = zu::FORMAT_NCHW)
    {
        if (Current() != nullptr) {
            Current()->AddInputDesc(ToDesc(T(std::move(dims), dtype, format)));
        }
        return *this;
    }
    GraphBuilder& Out(std::vector<int64_t> dims, zu::DataType dtype = zu::DT_FLOAT16,
        zu::Format format = zu::FORMAT_NCHW)
    {
        if (Current() != nullptr) {
            Current()->AddOutputDesc(ToDesc(T(std::move(dims), dtype, format)));
        }
        return *this;
    }
    GraphBuilder& In(const Tensor& t) { return In(t.dims, t.dtype, t.format); }
    GraphBuilder& Out(const Tensor& t) { return Out(t.dims, t.dtype, t.format); }
    GraphBuilder& AttrInt(const std::string& name, int64_t value)
    {
        if (Current() != nullptr) {
            zu::AttrUtils::SetInt(*Current(), name, value);
        }
        return *this;
    }
    GraphBuilder& AttrBool(const std::string& name, bool value)
    {
        if (Current() != nullptr) {
            zu::AttrUtils::SetBool(*Current(), name, value);
        }
        return *this;
    }
    GraphBuilder& AttrStr(const std::string& name, const std::string& value)
    {
        if (Current() != nullptr) {
            zu::AttrUtils::SetStr(*Current(), name, value);
        }
        return *this;
    }
    GraphBuilder& AttrList(const std::string& name, const std::vector<int64_t>& value)
    {
        if (Current() != nullptr) {
            zu::AttrUtils::SetListInt(*Current(), name, value);
        }
        return *this;
    }
    GraphBuilder& Edge(const std::string& src, int32_t srcIdx, const std::string& dst, int32_t dstIdx)
    {
        edges_.push_back(EdgeDesc{src, srcIdx, dst, dstIdx});
        return *this;
    }
    GraphBuilder& Edge(const std::string& src, const std::string& dst) { return Edge(src, 0, dst, 0); }

    // The op description of a declared node (nullptr if none), to tweak before Build.
    std::shared_ptr<zu::OpDesc> Op(const std::string& name) const
    {
        for (const auto& n : nodes_) {
            if (n.name == name) {
                return n.op;
            }
        }
        return nullptr;
    }

    // A fresh graph every call (the declarations are copied).
    std::shared_ptr<zu::ComputeGraph> Build() const
    {
        auto graph = zu::ComputeGraph::Make(name_);
        if (graph == nullptr) {
            ADD_FAILURE() << "GraphBuilder: cannot make graph " << name_;
            return nullptr;
        }
        std::map<std::string, zu::Node*> byName;
        for (const auto& n : nodes_) {
            zu::Node* node = graph->ROLE(GraphModifier).AddNode(std::make_shared<zu::OpDesc>(*n.op));
            if (node == nullptr) {
                ADD_FAILURE() << "GraphBuilder: cannot add node " << n.name;
                return nullptr;
            }
            if (byName.count(n.name) != 0) {
                ADD_FAILURE() << "GraphBuilder: node name declared twice: " << n.name;
                return nullptr;
            }
            byName[n.name] = node;
        }
        for (const auto& e : edges_) {
            auto src = byName.find(e.src);
            auto dst = byName.find(e.dst);
            if (src == byName.end() || dst == byName.end()) {
                ADD_FAILURE() << "GraphBuilder: edge " << e << " names an undeclared node";
                return nullptr;
            }
            if (graph->ROLE(GraphModifier).AddEdge(*src->second, e.srcIdx, *dst->second, e.dstIdx) !=
                zu::GRAPH_SUCCESS) {
                ADD_FAILURE() << "GraphBuilder: host refused edge " << e;
                return nullptr;
            }
        }
        return graph;
    }

private:
    struct NodeDecl {
        std::string name;
        std::string type;
        std::shared_ptr<zu::OpDesc> op;
    };

    zu::OpDesc* Current()
    {
        if (nodes_.empty()) {
            ADD_FAILURE() << "GraphBuilder: In/Out/Attr before any Node";
            return nullptr;
        }
        return nodes_.back().op.get();
    }

    std::string name_;
    std::vector<NodeDecl> nodes_;
    std::vector<EdgeDesc> edges_;
};

// Data -> ResizeBilinear -> NetOutput, the smallest graph the compile road
// takes, every tensor in the border data type.
inline GraphBuilder ChainGraph(std::vector<int64_t> inDims = {1, 3, 8, 8}, std::vector<int64_t> outDims = {1, 3, 16, 16},
    zu::DataType border = zu::DT_FLOAT16)
{
    GraphBuilder b("chain");
    b.Node("in", "Data").Out(inDims, border)
        .Node("rs", "ResizeBilinear").In(inDims, border).Out(outDims, border)
        .Node("out", "NetOutput").In(outDims, border).Out(outDims, border)
        .Edge("in", "rs").Edge("rs", "out");
    return b;
}

// The same with aligned corners.
inline GraphBuilder AlignedChainGraph(std::vector<int64_t> inDims, std::vector<int64_t> outDims)
{
    GraphBuilder b("aligned");
    b.Node("in", "Data").Out(inDims)
        .Node("rs", "ResizeBilinear").AttrBool("align_corners", true).In(inDims).Out(outDims)
        .Node("out", "NetOutput").In(outDims).Out(outDims)
        .Edge("in", "rs").Edge("rs", "out");
    return b;
}

// Outputs 0 (a) and 1 (b) of one Data node, resized plain to a2 and aligned
// to b2, crossed into NetOutput inputs 1 and 0.
inline GraphBuilder TwoOutputsCrossedGraph(std::vector<int64_t> a, std::vector<int64_t> b, std::vector<int64_t> a2,
    std::vector<int64_t> b2)
{
    GraphBuilder g("two_outputs_of_one_data_node");
    g.Node("in", "Data").Out(a).Out(b)
        .Node("rx", "ResizeBilinear").In(a).Out(a2)
        .Node("ry", "ResizeBilinear").AttrBool("align_corners", true).In(b).Out(b2)
        .Node("out", "NetOutput").In(b2).In(a2).Out(b2).Out(a2)
        .Edge("in", 0, "rx", 0).Edge("in", 1, "ry", 0).Edge("rx", 0, "out", 1).Edge("ry", 0, "out", 0);
    return g;
}

// Two Data nodes, each output 0 resized (a to a2, b to b2) into NetOutput
// inputs 0 and 1.
inline GraphBuilder TwoDataNodesGraph(std::vector<int64_t> a, std::vector<int64_t> b, std::vector<int64_t> a2,
    std::vector<int64_t> b2)
{
    GraphBuilder g("two_data_nodes");
    g.Node("x", "Data").Out(a)
        .Node("y", "Data").Out(b)
        .Node("rx", "ResizeBilinear").In(a).Out(a2)
        .Node("ry", "ResizeBilinear").In(b).Out(b2)
        .Node("out", "NetOutput").In(a2).In(b2).Out(a2).Out(b2)
        .Edge("x", "rx").Edge("y", "ry").Edge("rx", 0, "out", 0).Edge("ry", 0, "out", 1);
    return g;
}

// A resize with a 1-D int32 size constant on input 1; the NetOutput input in
// `outputType`, its output in half.
inline GraphBuilder SizeConstGraph(std::vector<int64_t> in, std::vector<int64_t> out, zu::DataType outputType)
{
    GraphBuilder g("size_const");
    g.Node("in", "Data").Out(in)
        .Node("size", "Const").Out({2}, zu::DT_INT32, zu::FORMAT_ND)
        .Node("rs", "ResizeBilinear").In(in).In({2}, zu::DT_INT32, zu::FORMAT_ND).Out(out)
        .Node("out", "NetOutput").In(out, outputType).Out(out)
        .Edge("in", 0, "rs", 0).Edge("size", 0, "rs", 1).Edge("rs", "out");
    return g;
}

// ---- descriptions -------------------------------------------------------

// First node of that name in walk order, or nullptr.
inline std::shared_ptr<zu::Node> FindNode(const zu::ComputeGraph& graph, const std::string& name)
{
    for (const auto& node : graph.GetDirectNodes()) {
        if (node->ROLE(NodeSpec).Name() == name) {
            return node;
        }
    }
    return nullptr;
}

// Node names in walk order (producers before consumers).
inline Names NodeNames(const zu::ComputeGraph& graph)
{
    Names names;
    for (const auto& node : graph.GetDirectNodes()) {
        names.push_back(node->ROLE(NodeSpec).Name());
    }
    return names;
}

// Node types in walk order.
inline Names NodeTypes(const zu::ComputeGraph& graph)
{
    Names types;
    for (const auto& node : graph.GetDirectNodes()) {
        types.push_back(node->ROLE(NodeSpec).Type());
    }
    return types;
}

// Every data edge: nodes in walk order, each node's out edges by output index,
// then in consumer order.
inline EdgeList Edges(const zu::ComputeGraph& graph)
{
    EdgeList edges;
    for (const auto& node : graph.GetDirectNodes()) {
        node->ROLE(NodeWalker).ListOutDataEdges([&edges](zu::Edge& e) {
            edges.push_back(EdgeDesc{e.SrcNode().ROLE(NodeSpec).Name(), e.SrcIdx(),
                e.DstNode().ROLE(NodeSpec).Name(), e.DstIdx()});
            return zu::GRAPH_SUCCESS;
        });
    }
    return edges;
}

// The input (or output) descriptions of a node, by index.
inline TensorList Tensors(const zu::ComputeGraph& graph, const std::string& nodeName, bool outputs)
{
    TensorList list;
    auto node = FindNode(graph, nodeName);
    if (node == nullptr || node->GetOpDesc() == nullptr) {
        ADD_FAILURE() << "no node (or no op description) named " << nodeName;
        return list;
    }
    auto op = node->GetOpDesc();
    const uint32_t count = outputs ? op->GetOutputsSize() : op->GetInputsSize();
    for (uint32_t i = 0; i < count; ++i) {
        list.push_back(ToTensor(outputs ? op->GetOutputDesc(i) : op->GetInputDesc(i)));
    }
    return list;
}

inline TensorList Inputs(const zu::ComputeGraph& graph, const std::string& nodeName)
{
    return Tensors(graph, nodeName, false);
}

inline TensorList Outputs(const zu::ComputeGraph& graph, const std::string& nodeName)
{
    return Tensors(graph, nodeName, true);
}

// An attribute as text, its kind visible: int 5, bool true, string "x",
// list [1, 2]; "<absent>" when missing.
inline std::string AttrText(const zu::AttrHolder& holder, const std::string& attr)
{
    if (!holder.HasAttr(attr)) {
        return "<absent>";
    }
    std::ostringstream os;
    bool b = false;
    std::string s;
    std::vector<int64_t> list;
    int64_t i = 0;
    if (zu::AttrUtils::GetBool(holder, attr, b)) {
        os << (b ? "true" : "false");
    } else if (zu::AttrUtils::GetStr(holder, attr, s)) {
        os << '"' << s << '"';
    } else if (zu::AttrUtils::GetListInt(holder, attr, list)) {
        os << "[";
        for (size_t k = 0; k < list.size(); ++k) {
            os << (k == 0 ? "" : ", ") << list[k];
        }
        os << "]";
    } else if (zu::AttrUtils::GetInt(holder, attr, i)) {
        os << i;
    } else {
        os << "<unreadable>";
    }
    return os.str();
}

inline std::string AttrText(const zu::ComputeGraph& graph, const std::string& nodeName, const std::string& attr)
{
    auto node = FindNode(graph, nodeName);
    if (node == nullptr || node->GetOpDesc() == nullptr) {
        return "<no node " + nodeName + ">";
    }
    return AttrText(*node->GetOpDesc(), attr);
}

// All attributes of a node, name -> AttrText.
inline std::map<std::string, std::string> Attrs(const zu::ComputeGraph& graph, const std::string& nodeName)
{
    std::map<std::string, std::string> attrs;
    auto node = FindNode(graph, nodeName);
    if (node == nullptr || node->GetOpDesc() == nullptr) {
        ADD_FAILURE() << "no node (or no op description) named " << nodeName;
        return attrs;
    }
    for (const auto& name : node->GetOpDesc()->GetAttrNames()) {
        attrs[name] = AttrText(*node->GetOpDesc(), name);
    }
    return attrs;
}

// The attributes the compile road writes, as "name=value" pieces, in a fixed order.
inline std::string CompileAttrs(const zu::AttrHolder& holder)
{
    static const char* const KEYS[] = {"InImageShape", "OutImageShape", "weight_size", "src_dtype", "dst_dtype"};
    std::string text;
    for (const char* key : KEYS) {
        if (holder.HasAttr(key)) {
            text += std::string(text.empty() ? "" : " ") + key + "=" + AttrText(holder, key);
        }
    }
    return text;
}

// The whole graph as text, one line per node (walk order) then one per edge:
//   node rs:ResizeBilinear in=[1,3,8,8] dt=1 fmt=0 out=[1,3,16,16] dt=1 fmt=0 | OutImageShape=[16, 16]
//   edge in:0->rs:0
// With allAttrs every attribute is listed, otherwise only those of CompileAttrs.
inline std::string Describe(const zu::ComputeGraph& graph, bool allAttrs = false)
{
    std::ostringstream os;
    for (const auto& node : graph.GetDirectNodes()) {
        os << "node " << node->ROLE(NodeSpec).Name() << ":" << node->ROLE(NodeSpec).Type();
        auto op = node->GetOpDesc();
        if (op != nullptr) {
            for (uint32_t i = 0; i < op->GetInputsSize(); ++i) {
                os << " in=" << ToTensor(op->GetInputDesc(i));
            }
            for (uint32_t i = 0; i < op->GetOutputsSize(); ++i) {
                os << " out=" << ToTensor(op->GetOutputDesc(i));
            }
            std::string attrs;
            if (allAttrs) {
                for (const auto& name : op->GetAttrNames()) {
                    attrs += std::string(attrs.empty() ? "" : " ") + name + "=" + AttrText(*op, name);
                }
            } else {
                attrs = CompileAttrs(*op);
            }
            if (!attrs.empty()) {
                os << " | " << attrs;
            }
        }
        os << "\n";
    }
    for (const auto& e : Edges(graph)) {
        os << "edge " << e << "\n";
    }
    return os.str();
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_COMPILE_GRAPH_BUILDER_H
