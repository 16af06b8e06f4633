// Surrounds the graph's inputs and outputs with layout conversions (and casts
// where the data is not half precision), so GPU operators see only images.
#ifndef TARVO_COMPILE_OPTIMIZER_INSERT_TRANS_OP_OPTIMIZER_H
#define TARVO_COMPILE_OPTIMIZER_INSERT_TRANS_OP_OPTIMIZER_H

#include <memory>

#include "cls/tarvo/compile/optimizer/optimizer_list.h"

namespace tarvo {

class InsertTransOpOptimizer : public BaseOptimizer {
public:
    vexa::Status Optimize(std::shared_ptr<zu::ComputeGraph>& graph) override;
    ~InsertTransOpOptimizer() override = default;
};

} // namespace tarvo

#endif // TARVO_COMPILE_OPTIMIZER_INSERT_TRANS_OP_OPTIMIZER_H
