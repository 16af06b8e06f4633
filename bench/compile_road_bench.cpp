// What the compile road costs per graph: the host optimises, compiles, sizes,
// saves and restores once per model load, so these should stay well below a
// millisecond for the small graphs this back-end runs. Argument: the number
// of "ResizeBilinear" branches, each from its own output of one "Data" node,
// into one "NetOutput".
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cls/tarvo/compile/gpu_compiled_target_saver.h"
#include "cls/tarvo/compile/gpu_graph_compiler.h"
#include "cls/tarvo/compile/gpu_graph_optimizer.h"
#include "cls/tarvo/compile/gpu_ops_kernel_info_store.h"
#include "zu/graph.h"

namespace {

std::shared_ptr<zu::ComputeGraph> BranchGraph(int branches)
{
    const zu::TensorDesc in(zu::Shape({1, 3, 224, 224}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    const zu::TensorDesc out(zu::Shape({1, 3, 448, 448}), zu::FORMAT_NCHW, zu::DT_FLOAT16);
    auto graph = zu::ComputeGraph::Make("bench");
    auto& modifier = graph->ROLE(GraphModifier);
    auto sink = std::make_shared<zu::OpDesc>("output", "NetOutput");
    auto data = std::make_shared<zu::OpDesc>("input", "Data");
    for (int i = 0; i < branches; ++i) {
        data->AddOutputDesc(in);
    }
    zu::Node* dataNode = modifier.AddNode(data);
    if (dataNode == nullptr) {
        return nullptr;
    }
    std::vector<zu::Node*> resizes;
    for (int i = 0; i < branches; ++i) {
        auto resize = std::make_shared<zu::OpDesc>("resize" + std::to_string(i), "ResizeBilinear");
        resize->AddInputDesc(in);
        resize->AddOutputDesc(out);
        sink->AddInputDesc(out);
        sink->AddOutputDesc(out);
        zu::Node* resizeNode = modifier.AddNode(resize);
        if (resizeNode == nullptr || modifier.AddEdge(*dataNode, i, *resizeNode, 0) != 0) {
            return nullptr;
        }
        resizes.push_back(resizeNode);
    }
    zu::Node* sinkNode = modifier.AddNode(sink);
    for (int i = 0; sinkNode != nullptr && i < branches; ++i) {
        if (modifier.AddEdge(*resizes[i], 0, *sinkNode, i) != 0) {
            return nullptr;
        }
    }
    return sinkNode == nullptr ? nullptr : graph;
}

void BM_CheckSupported(benchmark::State& state)
{
    auto graph = BranchGraph(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from discarding a result nobody reads.
        benchmark::DoNotOptimize(tarvo::GPUOpsKernelInfoStore::GetInstance()->CheckSupported(graph));
    }
}
BENCHMARK(BM_CheckSupported)->Arg(1)->Arg(16);

// The graph is rebuilt outside the timed part each round: the rewrite
// changes it.
void BM_Optimize(benchmark::State& state)
{
    tarvo::GPUGraphOptimizer optimizer;
    for (auto _ : state) {
        state.PauseTiming();
        // Building is untimed, but the graph is destroyed at the end of the iteration, after
        // timing has resumed, so its release counts.
        auto graph = BranchGraph(static_cast<int>(state.range(0)));
        state.ResumeTiming();
        if (optimizer.Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
            state.SkipWithError("Optimize failed");
            break;
        }
    }
}
BENCHMARK(BM_Optimize)->Arg(1)->Arg(16);

// Compile, size, save and restore an optimised graph, as a model load does.
void BM_CompileSaveRestore(benchmark::State& state)
{
    auto graph = BranchGraph(static_cast<int>(state.range(0)));
    tarvo::GPUGraphOptimizer optimizer;
    if (graph == nullptr || optimizer.Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
        state.SkipWithError("cannot build the graph");
        return;
    }
    tarvo::GPUGraphCompiler compiler;
    tarvo::GPUCompiledTargetSaver saver;
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        // Declared inside the loop, so each round starts with empty pointers and the release of
        // the previous results is timed too.
        std::shared_ptr<zu::CompiledTarget> target;
        std::shared_ptr<zu::BinObject> bin;
        if (compiler.Compile(zu::CompileOptions{}, graph, target, bin) != 0) {
            state.SkipWithError("Compile failed");
            break;
        }
        // The size is asked first because the buffer must hold the whole saved target. The view
        // below is made after the resize, which may move the storage; rounds of equal size
        // allocate only once.
        bytes.resize(static_cast<size_t>(target->GetSize()));
        zu::BaseBuffer buffer(bytes.data(), bytes.size());
        std::shared_ptr<zu::CompiledTarget> restored;
        // Restoring reads what the save has just written, so it is tried only when the save
        // returned 0.
        if (saver.SaveToBuffer(target, buffer) != 0 || saver.RestoreFromBuffer(buffer, restored) != 0) {
            state.SkipWithError("save or restore failed");
            break;
        }
    }
    // Counts the saved size once per iteration, although the bytes are both written and read back.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_CompileSaveRestore)->Arg(1)->Arg(16);

} // namespace

BENCHMARK_MAIN();
