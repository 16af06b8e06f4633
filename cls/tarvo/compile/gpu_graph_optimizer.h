// Prepares a graph for the GPU: border conversions, then the image shape of
// every GPU node.
#ifndef TARVO_COMPILE_GPU_GRAPH_OPTIMIZER_H
#define TARVO_COMPILE_GPU_GRAPH_OPTIMIZER_H

#include <cstdint>
#include <memory>
#include <string>

#include "cls/tarvo/compile/optimizer/optimizer_list.h"
#include "zu/services.h"

namespace tarvo {

class GPUGraphOptimizer : public zu::GraphOptimizer {
public:
    GPUGraphOptimizer();
    ~GPUGraphOptimizer() override = default;
    uint32_t Optimize(const zu::GraphOptimizerOptions& options, std::shared_ptr<zu::ComputeGraph>& graphPtr) override;
    uint32_t GetAttributes(zu::GraphOptimizerAttribute& attr) const override;

    const OptimizerList& GetOptimizerList() const { return optimizerList_; }

private:
    std::string engineName_;
    int32_t attrValue_;
    OptimizerList optimizerList_;
};

} // namespace tarvo

#endif // TARVO_COMPILE_GPU_GRAPH_OPTIMIZER_H
