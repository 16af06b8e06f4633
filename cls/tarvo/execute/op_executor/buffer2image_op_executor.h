// Host NCHW half tensor -> device buffer -> RGBA half image ("NCHWBufferToImage").
#ifndef TARVO_EXECUTE_OP_EXECUTOR_BUFFER2IMAGE_OP_EXECUTOR_H
#define TARVO_EXECUTE_OP_EXECUTOR_BUFFER2IMAGE_OP_EXECUTOR_H

#include <memory>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

class Buffer2ImageOpExecutor : public OpExecutor {
public:
    explicit Buffer2ImageOpExecutor(std::shared_ptr<zu::OpDesc> opDesc);
    ~Buffer2ImageOpExecutor() override;

    uint32_t SetInputs(std::vector<clImage> inputs) override;
    uint32_t SetOutputs(std::vector<clImage> outputs) override;
    uint32_t Init() override;
    // Sends exactly the device buffer's size; a smaller host buffer is refused.
    uint32_t UpdateInput(int index, const zu::BaseBuffer& buffer) override;
    uint32_t UpdateOutput(int index, zu::BaseBuffer& buffer) override;

    // The device buffer's size.
    uint64_t HostBytes() const override;

private:
    clBuffer buffer_;
};

std::shared_ptr<OpExecutor> Creator_Buffer2ImageOp(std::shared_ptr<zu::OpDesc> opDesc);

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_BUFFER2IMAGE_OP_EXECUTOR_H
