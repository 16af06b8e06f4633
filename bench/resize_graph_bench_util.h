// The compile road the host walks for the graph the execution benchmarks run
// ("Data" -> "ResizeBilinear" -> "NetOutput", built by tarvo_tools::ResizeGraph).
#ifndef BENCH_RESIZE_GRAPH_BENCH_UTIL_H
#define BENCH_RESIZE_GRAPH_BENCH_UTIL_H

#include <memory>

#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "tools/common/resize_graph.h"
#include "zu/graph.h"

namespace tarvo_bench {

using tarvo_tools::ResizeGraph;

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
