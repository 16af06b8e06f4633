// Graph passes of the compile side and the list that runs them in order.
#ifndef TARVO_COMPILE_OPTIMIZER_OPTIMIZER_LIST_H
#define TARVO_COMPILE_OPTIMIZER_OPTIMIZER_LIST_H

#include <memory>
#include <vector>

#include "infra/common/vexa_types.h"
#include "zu/graph.h"

namespace tarvo {

class BaseOptimizer {
public:
    virtual vexa::Status Optimize(std::shared_ptr<zu::ComputeGraph>& graph) = 0;
    virtual ~BaseOptimizer() = default;
};

class OptimizerList {
public:
    OptimizerList() = default;

    vexa::Status AddOptimizer(std::shared_ptr<BaseOptimizer> optimizer);
    // Runs the passes in insertion order and stops at the first failure.
    vexa::Status ApplyOptimize(std::shared_ptr<zu::ComputeGraph>& graphPtr);

    // The passes, in insertion order.
    const std::vector<std::shared_ptr<BaseOptimizer>>& GetOptimizers() const { return optimizers_; }

private:
    std::vector<std::shared_ptr<BaseOptimizer>> optimizers_;
};

} // namespace tarvo

#endif // TARVO_COMPILE_OPTIMIZER_OPTIMIZER_LIST_H
