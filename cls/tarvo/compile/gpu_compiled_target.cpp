#include "cls/tarvo/compile/gpu_compiled_target.h"

#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

GPUCompiledTarget::~GPUCompiledTarget() {}

uint64_t GPUCompiledTarget::GetSize() const
{
    // A default-made target has no graph yet; report that instead of crashing.
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph_);
    // Serialised afresh each time: the graph is shared and may have changed.
    zu::Buffer buffer;
    VEXA_CHECK_TRUE(AI_LOG_ERROR, graph_->ROLE(GraphSerializer).Save(buffer));
    return buffer.GetSize();
}

vexa::Status GPUCompiledTarget::SetComputeGraph(const std::shared_ptr<zu::ComputeGraph>& graph)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, graph);
    graph_ = graph;
    return vexa::SUCCESS;
}

std::shared_ptr<zu::ComputeGraph> GPUCompiledTarget::GetComputeGraph() const
{
    return graph_;
}

std::shared_ptr<zu::ComputeGraph> GraphOfTarget(const zu::CompiledTarget& target)
{
    const auto* ours = dynamic_cast<const GPUCompiledTarget*>(&target);
    if (ours == nullptr) {
        TARVO_REASON("the compiled target was not made by this back-end");
        return nullptr;
    }
    return ours->GetComputeGraph();
}

std::shared_ptr<GPUCompiledTarget> MakeCompiledTarget(const std::shared_ptr<zu::ComputeGraph>& graph)
{
    std::shared_ptr<GPUCompiledTarget> target = vexa::make_shared_nothrow<GPUCompiledTarget>();
    if (target != nullptr) {
        (void)target->SetComputeGraph(graph); // graph is known to be non-empty
    }
    return target;
}

} // namespace tarvo
