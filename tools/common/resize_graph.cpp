/*
 * Builds a three-node resize graph, either into a graph the caller owns or into a new one. The
 * node descriptions are completed first, then added as nodes, and the edges come last because they
 * need the node pointers.
 */
#include "tools/common/resize_graph.h"

#include "zu/attr_utils.h"

namespace tarvo_tools {

bool AddResizeNodes(zu::ComputeGraph& graph, const std::vector<int64_t>& in, const std::vector<int64_t>& out,
    std::optional<bool> alignCorners)
{
    const zu::TensorDesc inDesc(zu::Shape(in), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    const zu::TensorDesc outDesc(zu::Shape(out), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    auto data = std::make_shared<zu::OpDesc>("input", "Data");
    data->AddOutputDesc(inDesc);
    auto resize = std::make_shared<zu::OpDesc>("resize", "ResizeBilinear");
    resize->AddInputDesc(inDesc);
    resize->AddOutputDesc(outDesc);
    // An unset value differs from false: only a given value writes the attribute.
    if (alignCorners.has_value() && !zu::AttrUtils::SetBool(*resize, "align_corners", *alignCorners)) {
        return false;
    }
    auto output = std::make_shared<zu::OpDesc>("output", "NetOutput");
    output->AddInputDesc(outDesc);
    output->AddOutputDesc(outDesc);
    auto& modifier = graph.ROLE(GraphModifier);
    zu::Node* dataNode = modifier.AddNode(data);
    zu::Node* resizeNode = modifier.AddNode(resize);
    zu::Node* outputNode = modifier.AddNode(output);
    // The null tests must come before the edges, which dereference the nodes. A failure does not
    // take back nodes already added to `graph`; ResizeGraph drops its whole graph in that case.
    return dataNode != nullptr && resizeNode != nullptr && outputNode != nullptr &&
           modifier.AddEdge(*dataNode, 0, *resizeNode, 0) == 0 && modifier.AddEdge(*resizeNode, 0, *outputNode, 0) == 0;
}

std::shared_ptr<zu::ComputeGraph> ResizeGraph(const std::string& name, const std::vector<int64_t>& in,
    const std::vector<int64_t>& out, std::optional<bool> alignCorners)
{
    std::shared_ptr<zu::ComputeGraph> graph = zu::ComputeGraph::Make(name);
    if (graph == nullptr || !AddResizeNodes(*graph, in, out, alignCorners)) {
        return nullptr;
    }
    return graph;
}

} // namespace tarvo_tools
