// RGBA half image -> device NCHW buffer ("ImageToNCHWBuffer") -> host tensor.
#ifndef TARVO_EXECUTE_OP_EXECUTOR_IMAGE2BUFFER_OP_EXECUTOR_H
#define TARVO_EXECUTE_OP_EXECUTOR_IMAGE2BUFFER_OP_EXECUTOR_H

#include <memory>
#include <vector>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

class Image2BufferOpExecutor : public OpExecutor {
public:
    explicit Image2BufferOpExecutor(std::shared_ptr<zu::OpDesc> opDesc);
    ~Image2BufferOpExecutor() override;

    uint32_t SetInputs(std::vector<clImage> inputs) override;
    // Records nothing: the result leaves through UpdateOutput.
    uint32_t SetOutputs(std::vector<clImage> outputs) override;
    uint32_t Init() override;
    uint32_t UpdateInput(int index, const zu::BaseBuffer& buffer) override;
    // Copies exactly the device buffer's size; a smaller host buffer is
    // refused. Called after every op of a run, it copies only the result of
    // this run's launch, once into each host buffer.
    uint32_t UpdateOutput(int index, zu::BaseBuffer& buffer) override;
    void BeginRun() override;

    // The device buffer's size.
    uint64_t HostBytes() const override;

private:
    clBuffer buffer_;
    uint64_t runStartLaunch_ = 0; // launches made before the current run
    // The launch whose result the host buffers in copiedTo_ hold.
    uint64_t copiedLaunch_ = 0;
    std::vector<const void*> copiedTo_;
};

std::shared_ptr<OpExecutor> Creator_Image2BufferOp(std::shared_ptr<zu::OpDesc> opDesc);

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_IMAGE2BUFFER_OP_EXECUTOR_H
