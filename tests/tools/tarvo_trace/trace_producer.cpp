// Writes a real trace file: runs "Data" (1x3x8x8) -> "ResizeBilinear" ->
// "NetOutput" (1x3x16x16) through libtarvo.so's exports, as the host does,
// with profiling on, ITERATIONS times. The trace engine appends the records
// to the file named by TRACE_ENGINE_FILE.
// usage: trace_producer MODEL_NAME MODEL_ID ITERATIONS
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/resize_graph.h"
#include "zu/plugin_interface.h"

namespace {

int Fail(const char* what)
{
    std::fprintf(stderr, "trace_producer: %s\n", what);
    return 1;
}

template <typename Fn>
Fn Find(void* library, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return Fail("usage: trace_producer MODEL_NAME MODEL_ID ITERATIONS");
    }
    const int iterations = std::atoi(argv[3]);
    // Kept loaded until exit, as the host does.
    void* library = dlopen(TARVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return Fail(dlerror());
    }
    auto getOptimizers = Find<zu::GetGraphOptimizerObjsFunc>(library, "GetGraphOptimizerObjs");
    auto getCompilers = Find<zu::GetGraphCompilerObjsFunc>(library, "GetGraphCompilerObjs");
    auto getFactories = Find<zu::GetGraphExecutorFactoryObjsFunc>(library, "GetGraphExecutorFactoryObjs");
    if (getOptimizers == nullptr || getCompilers == nullptr || getFactories == nullptr) {
        return Fail("a service export is missing");
    }
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::GraphExecutorFactoryMap factories;
    getOptimizers(optimizers);
    getCompilers(compilers);
    getFactories(factories);
    const std::string engine(zu::TAR_VO);
    if (optimizers[engine].empty() || !optimizers[engine][0] || !compilers[engine] || !factories[engine]) {
        return Fail("a service object is missing");
    }
    auto graph = tarvo_tools::ResizeGraph("trace", {1, 3, 8, 8}, {1, 3, 16, 16});
    if (graph == nullptr || optimizers[engine][0]->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
        return Fail("the graph cannot be built or optimised");
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (compilers[engine]->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || !target) {
        return Fail("Compile failed");
    }
    std::shared_ptr<zu::GraphExecutor> executor = factories[engine]->CreateGraphExecutor();
    zu::ExecutionOptions options;
    options.diagnosticMode = 1;
    options.extraOptions = {{"model_name", argv[1]}, {"model_id", argv[2]}};
    if (executor == nullptr || executor->Init(options, target, nullptr) != 0) {
        return Fail("Init failed (no OpenCL device?)");
    }
    std::vector<uint16_t> input(3 * 8 * 8, 0x3c00); // half 1.0
    std::vector<uint16_t> output(3 * 16 * 16, 0);
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
    for (int i = 0; i < iterations; ++i) {
        if (executor->Execute(in, out) != 0) {
            return Fail("Execute failed");
        }
    }
    if (output[0] != 0x3c00) {
        return Fail("the resize of ones is not one");
    }
    return executor->Finalize() == 0 ? 0 : Fail("Finalize failed");
}
