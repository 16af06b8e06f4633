/*
 * Hands the caller a compiled target made from the graph, and reports a null graph or a target
 * that could not be made as a failure.
 */
#include "cls/tarvo/compile/gpu_graph_compiler.h"

#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "infra/common/vexa_types.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

GPUGraphCompiler::~GPUGraphCompiler() {}

uint32_t GPUGraphCompiler::Compile(const zu::CompileOptions& /*options*/, std::shared_ptr<zu::ComputeGraph> graph,
    std::shared_ptr<zu::CompiledTarget>& compiledTarget, std::shared_ptr<zu::BinObject>& /*binObject*/)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);
    std::shared_ptr<GPUCompiledTarget> gpuCompiledTarget = MakeCompiledTarget(graph);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, gpuCompiledTarget);
    // Assigned only after both checks, so a failed call leaves the caller's handle as it was.
    compiledTarget = gpuCompiledTarget;
    return vexa::SUCCESS;
}

} // namespace tarvo
