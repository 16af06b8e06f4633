#ifndef TARVO_COMPILE_GPU_GRAPH_COMPILER_H
#define TARVO_COMPILE_GPU_GRAPH_COMPILER_H

#include <cstdint>
#include <memory>

#include "zu/graph.h"
#include "zu/services.h"

namespace tarvo {

// Wraps an optimised graph into a GPUCompiledTarget; kernels are built later,
// by the graph executor.
class GPUGraphCompiler : public zu::GraphCompiler {
public:
    GPUGraphCompiler() = default;
    ~GPUGraphCompiler() override;

    // The options and the bin object are neither read nor written.
    uint32_t Compile(const zu::CompileOptions& options, std::shared_ptr<zu::ComputeGraph> graph,
        std::shared_ptr<zu::CompiledTarget>& compiledTarget, std::shared_ptr<zu::BinObject>& binObject) override;
};

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_GRAPH_COMPILER_H
