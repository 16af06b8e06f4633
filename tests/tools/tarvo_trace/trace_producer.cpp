// Writes a real trace file: runs "Data" (1x3x8x8) -> "ResizeBilinear" ->
// "NetOutput" (1x3x16x16) through libtarvo.so's exports, as the host does,
// with profiling on, ITERATIONS times. The trace engine appends the records
// to the file named by TRACE_ENGINE_FILE.
// usage: trace_producer MODEL_NAME MODEL_ID ITERATIONS
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/plugin_loader.h"
#include "tools/common/resize_graph.h"
#include "zu/plugin_interface.h"

namespace {

// Runs a small resize model through the plugin library with profiling switched on, so that real
// records get written. The order is fixed: open the library and load its services, optimise the
// graph, compile it, initialise an executor with the result, execute and finalise. Any step that
// fails ends the program through Fail, whose result of 1 becomes the exit status.
int Fail(const char* what)
{
    std::fprintf(stderr, "trace_producer: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return Fail("usage: trace_producer MODEL_NAME MODEL_ID ITERATIONS");
    }
    // Text that is not a number gives 0. The loop then never runs, the output stays zero and the
    // check after it fails.
    const int iterations = std::atoi(argv[3]);
    // Declared first and so destroyed last, after the services, graph, target and executor
    // obtained through it.
    tarvo_tools::PluginLibrary library;
    tarvo_tools::PluginServices services;
    std::string error;
    if (!tarvo_tools::OpenPlugin(TARVO_LIBRARY_PATH, library, error) ||
        tarvo_tools::LoadServices(library, services, error) != tarvo_tools::ServicesResult::LOADED) {
        return Fail(error.c_str());
    }
    auto graph = tarvo_tools::ResizeGraph("trace", {1, 3, 8, 8}, {1, 3, 16, 16});
    if (graph == nullptr || services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph) != 0) {
        return Fail("the graph cannot be built or optimised");
    }
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    if (services.compiler->Compile(zu::CompileOptions{}, graph, target, bin) != 0 || !target) {
        return Fail("Compile failed");
    }
    std::shared_ptr<zu::GraphExecutor> executor = services.factory->CreateGraphExecutor();
    zu::ExecutionOptions options;
    options.diagnosticMode = 1;
    options.extraOptions = {{"model_name", argv[1]}, {"model_id", argv[2]}};
    if (executor == nullptr || executor->Init(options, target, nullptr) != 0) {
        return Fail("Init failed (no OpenCL device?)");
    }
    std::vector<uint16_t> input(3 * 8 * 8, 0x3c00); // half 1.0
    std::vector<uint16_t> output(3 * 16 * 16, 0);
    // Sizes are in bytes, two per half: 192 elements make 384 bytes.
    std::vector<zu::BaseBuffer> in{zu::BaseBuffer(reinterpret_cast<uint8_t*>(input.data()), input.size() * 2)};
    std::vector<zu::BaseBuffer> out{zu::BaseBuffer(reinterpret_cast<uint8_t*>(output.data()), output.size() * 2)};
    for (int i = 0; i < iterations; ++i) {
        if (executor->Execute(in, out) != 0) {
            return Fail("Execute failed");
        }
    }
    // Interpolating between equal values returns that value. The output started as zeros, so this
    // also catches a run that wrote nothing.
    if (output[0] != 0x3c00) {
        return Fail("the resize of ones is not one");
    }
    return executor->Finalize() == 0 ? 0 : Fail("Finalize failed");
}
