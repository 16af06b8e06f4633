/*
 * Keeps graph passes in order and applies them to one shared graph pointer, so a later pass sees
 * what earlier ones changed, even a replaced graph.
 */
#include "cls/tarvo/compile/optimizer/optimizer_list.h"

#include <utility>

#include "infra/log/vexa_log.h"

namespace tarvo {

vexa::Status OptimizerList::AddOptimizer(std::shared_ptr<BaseOptimizer> optimizer)
{
    VEXA_CHECK_NOTNULL(AI_LOG_ERROR, optimizer);
    // Growing the vector can throw, and callers expect a status instead.
    try {
        optimizers_.push_back(std::move(optimizer));
    } catch (...) {
        TARVO_LOGE("no memory to add a graph pass");
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

vexa::Status OptimizerList::ApplyOptimize(std::shared_ptr<zu::ComputeGraph>& graphPtr)
{
    for (const auto& optimizer : optimizers_) {
        VEXA_CHECK_TRUE(AI_LOG_ERROR, optimizer->Optimize(graphPtr) == vexa::SUCCESS);
    }
    return vexa::SUCCESS;
}

} // namespace tarvo
