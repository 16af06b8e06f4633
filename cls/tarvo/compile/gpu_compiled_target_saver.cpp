#include "cls/tarvo/compile/gpu_compiled_target_saver.h"

#include <string>

#include "bounds_safe.h"
#include "cls/tarvo/compile/gpu_compiled_target.h"
#include "cls/tarvo/util/reason.h"
#include "infra/common/vexa_types.h"
#include "infra/log/vexa_log.h"
#include "zu/graph.h"

namespace tarvo {

GPUCompiledTargetSaver::~GPUCompiledTargetSaver() {}

uint32_t GPUCompiledTargetSaver::SaveToBuffer(std::shared_ptr<zu::CompiledTarget> compiledTarget, zu::BaseBuffer& buffer)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, compiledTarget);
    std::shared_ptr<zu::ComputeGraph> graph = GraphOfTarget(*compiledTarget);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);
    zu::Buffer graphBuffer;
    VEXA_CHECK_TRUE(AI_LOG_ERROR, graph->ROLE(GraphSerializer).Save(graphBuffer));
    // Refuses a missing or too small destination without writing to it.
    VEXA_CHECK_TRUE(AI_LOG_ERROR,
        memcpy_s(buffer.GetData(), buffer.GetSize(), graphBuffer.GetData(), graphBuffer.GetSize()) == 0);
    return vexa::SUCCESS;
}

uint32_t GPUCompiledTargetSaver::RestoreFromBuffer(const zu::BaseBuffer& buffer,
    std::shared_ptr<zu::CompiledTarget>& compiledTarget)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, buffer.GetData());
    std::shared_ptr<zu::ComputeGraph> graph = zu::ComputeGraph::Make("default");
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);
    // The host's Load checks the bytes (header, lengths, counts, trailing bytes)
    // and leaves the graph alone when they are not a saved graph; its reason
    // names the part that is wrong.
    std::string why;
    bool loaded = false;
    bool noMemory = false;
    try {
        loaded = graph->ROLE(GraphSerializer).Load(buffer.GetData(), buffer.GetSize(), why);
    } catch (...) {
        noMemory = true;
    }
    if (!loaded) {
        VEXA_CHECK_LOG_(AI_LOG_ERROR, "\"graph->ROLE(GraphSerializer).Load(buffer.GetData(), buffer.GetSize())\"",
            "false, return FAIL.");
        TARVO_REASON("compiled target of %zu bytes not restored: %s", static_cast<size_t>(buffer.GetSize()),
            noMemory ? "no memory to read it" : why.c_str());
        return vexa::FAILURE;
    }
    // Still read, for targets stored by earlier versions.
    if (!zu::GraphSerializer::IsChecked(buffer.GetData(), buffer.GetSize())) {
        TARVO_LOGW("compiled target in format version 1: it has no checksum, so damage cannot be detected; saving it "
                   "again writes the checked format");
    }
    std::shared_ptr<GPUCompiledTarget> gpuCompiledTarget = MakeCompiledTarget(graph);
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, gpuCompiledTarget);
    compiledTarget = gpuCompiledTarget;
    return vexa::SUCCESS;
}

} // namespace tarvo
