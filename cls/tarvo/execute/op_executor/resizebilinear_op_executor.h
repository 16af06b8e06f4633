// Bilinear resize, image to image: "Bilinear", or "BilinearAlignCorners"
// when the node's "align_corners" is true.
#ifndef TARVO_EXECUTE_OP_EXECUTOR_RESIZEBILINEAR_OP_EXECUTOR_H
#define TARVO_EXECUTE_OP_EXECUTOR_RESIZEBILINEAR_OP_EXECUTOR_H

#include <memory>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

class ResizeBilinearOpExecutor : public OpExecutor {
public:
    explicit ResizeBilinearOpExecutor(std::shared_ptr<zu::OpDesc> opDesc);
    ~ResizeBilinearOpExecutor() override = default;

    uint32_t SetInputs(std::vector<clImage> inputs) override;
    uint32_t SetOutputs(std::vector<clImage> outputs) override;
    uint32_t Init() override;
    uint32_t UpdateInput(int index, const zu::BaseBuffer& buffer) override;
    uint32_t UpdateOutput(int index, zu::BaseBuffer& buffer) override;
};

std::shared_ptr<OpExecutor> Creator_ResizeBilinearOp(std::shared_ptr<zu::OpDesc> opDesc);

// Scale of one dimension: in / out, or with aligned corners (in - 1) / (out - 1),
// where a single output row or column takes the scale 0 (it samples the first source row).
float ResizeScale(int64_t in, int64_t out, bool alignCorners);

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_RESIZEBILINEAR_OP_EXECUTOR_H
