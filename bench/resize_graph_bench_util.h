// The graph the execution benchmarks run, "Data" -> "ResizeBilinear" ->
// "NetOutput" on half NCHW tensors, and the compile road the host walks for it.
#ifndef BENCH_RESIZE_GRAPH_BENCH_UTIL_H
#define BENCH_RESIZE_GRAPH_BENCH_UTIL_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "zu/attr_utils.h"
#include "zu/graph.h"

namespace tarvo_bench {

// `in` and `out` are NCHW dimensions. Without a value "align_corners" is left
// out of the resize node, as a host graph may leave it.
inline std::shared_ptr<zu::ComputeGraph> ResizeGraph(const std::string& name, const std::vector<int64_t>& in,
    const std::vector<int64_t>& out, std::optional<bool> alignCorners)
{
    const zu::TensorDesc inDesc(zu::Shape(in), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    const zu::TensorDesc outDesc(zu::Shape(out), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    auto graph = zu::ComputeGraph::Make(name);
    auto& modifier = graph->ROLE(GraphModifier);
    auto data = std::make_shared<zu::OpDesc>("input", "Data");
    data->AddOutputDesc(inDesc);
    auto resize = std::make_shared<zu::OpDesc>("resize", "ResizeBilinear");
    resize->AddInputDesc(inDesc);
    resize->AddOutputDesc(outDesc);
    if (alignCorners.has_value() && !zu::AttrUtils::SetBool(*resize, "align_corners", *alignCorners)) {
        return nullptr;
    }
    auto sink = std::make_shared<zu::OpDesc>("output", "NetOutput");
    sink->AddInputDesc(outDesc);
    sink->AddOutputDesc(outDesc);
    zu::Node* dataNode = modifier.AddNode(data);
    zu::Node* resizeNode = modifier.AddNode(resize);
    zu::Node* sinkNode = modifier.AddNode(sink);
    if (dataNode == nullptr || resizeNode == nullptr || sinkNode == nullptr ||
        modifier.AddEdge(*dataNode, 0, *resizeNode, 0) != 0 || modifier.AddEdge(*resizeNode, 0, *sinkNode, 0) != 0) {
        return nullptr;
    }
    return graph;
}

// Optimise (conversion nodes and image shapes), then compile into a target;
// null when either step refuses, or when there is no graph.
inline std::shared_ptr<zu::CompiledTarget> CompileGraph(std::shared_ptr<zu::ComputeGraph> graph)
{
    tarvo::GPUGraphOptimizer optimizer;
    if (graph == nullptr || optimizer.Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
        return nullptr;
    }
    tarvo::GPUGraphCompiler compiler;
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (compiler.Compile(zu::CompileOptions{}, graph, target, bin) != 0) {
        return nullptr;
    }
    return target;
}

} // namespace tarvo_bench

#endif // BENCH_RESIZE_GRAPH_BENCH_UTIL_H
