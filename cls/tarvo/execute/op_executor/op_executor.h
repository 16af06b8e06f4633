// One node of a compiled graph on the GPU: its kernel, the images holding its
// outputs, the event of its latest launch. Concrete executors bind arguments
// once (Init, SetInputs, SetOutputs); a run is one launch, waited for or left
// to the in-order queue.
#ifndef TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_H
#define TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"
#include "zu/buffer.h"
#include "zu/op_desc.h"

namespace tarvo {

static_assert(sizeof(size_t) == sizeof(uint64_t), "work sizes are handed to the driver as size_t");

class OpExecutor {
public:
    // WAITED: the launch has finished when Run returns. QUEUED: it is only
    // enqueued; a later blocking read or CheckLaunch waits for it.
    enum class Launch { WAITED, QUEUED };

    explicit OpExecutor(std::shared_ptr<zu::OpDesc> opDesc);
    virtual ~OpExecutor();

    // The images feeding the node, in input order; not owned.
    virtual uint32_t SetInputs(std::vector<clImage> inputs) = 0;
    // The images receiving the node's outputs; owned from then on.
    virtual uint32_t SetOutputs(std::vector<clImage> outputs) = 0;
    virtual uint32_t Init() = 0;
    virtual uint32_t UpdateInput(int index, const zu::BaseBuffer& buffer) = 0;
    virtual uint32_t UpdateOutput(int index, zu::BaseBuffer& buffer) = 0;
    // Bytes a host buffer handed to UpdateInput or UpdateOutput must hold;
    // 0 for an executor that moves no host data.
    virtual uint64_t HostBytes() const;
    // A run of the graph starts: what the executor holds from earlier runs
    // is not this run's result.
    virtual void BeginRun();

    uint32_t Run(Launch launch = Launch::WAITED);
    // Launches made since construction; the counter moves with every
    // successful Run, so a reader can tell whether new output is there.
    uint64_t LaunchCount() const;
    // How the latest launch ended, waiting for it while it is still queued or
    // running: FAILURE (logged with the node and the driver's error) when it
    // failed while executing or its status cannot be read.
    uint32_t CheckLaunch();
    // "name(type)" of the node, for messages.
    std::string Label() const;
    // Device time stamps (ns) of the latest launch; untouched on failure.
    uint32_t GetProfiling(unsigned long& start, unsigned long& end);
    std::vector<clImage> GetOutputs();
    zu::OpDesc* OpDesc() const;

    OpExecutor(const OpExecutor&) = delete;
    OpExecutor& operator=(const OpExecutor&) = delete;

protected:
    // Binds image i of `images` to argument firstIndex + i of kernel_;
    // stops at the first failed binding and returns its status.
    uint32_t BindImages(const std::vector<clImage>& images, unsigned int firstIndex, bool record);
    // Arguments 0 and 1: the work sizes as 32-bit ints.
    void BindWorkSizes();
    // The fixed arguments of the two layout conversions: work sizes, then h, w, c
    // at 4, 5, 6, and a new device buffer of `bytes` at bufferIndex. Statuses are
    // not examined: a failed binding or allocation shows at the first launch.
    void BindConversionArgs(int32_t h, int32_t w, int32_t c, unsigned int bytes, unsigned int bufferIndex,
        clBuffer& buffer);
    // Bytes of a half tensor: 2 x the product of the dimensions' low 32 bits,
    // in 32-bit unsigned arithmetic.
    static unsigned int HalfTensorBytes(const zu::TensorDesc& desc);
    // True when `imageShape` is exactly the image of the 4-D tensor `shape`
    // (positive dimensions, half bytes within 32 bits). The conversion kernels
    // index their buffers from the image position, so a target whose image
    // shape promises more than the tensor holds would reach past the buffer.
    static bool ImageFitsTensor(const std::vector<uint32_t>& imageShape, const zu::Shape& shape);
    // Bytes of a half tensor in 64 bits, without wrapping.
    static uint64_t HalfTensorBytes64(const zu::Shape& shape);

    bool isInit_ = false;
    std::shared_ptr<zu::OpDesc> opDesc_;
    cl_kernel kernel_ = nullptr;
    std::vector<clImage> outputs_;
    cl_event event_ = nullptr;
    size_t globalWorkSize_[2] = {0, 0};
    uint64_t launchCount_ = 0;
};

} // namespace tarvo

#endif // TARVO_EXECUTE_OP_EXECUTOR_OP_EXECUTOR_H
