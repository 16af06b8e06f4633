/*
 * Runs one graph node as a kernel launch and holds what outlives the call: the kernel, the output
 * images and the latest launch's event. A derived class obtains the kernel and sets the work sizes
 * before it binds arguments through the helpers here. Run then launches with those bindings, and
 * CheckLaunch and GetProfiling read the event it left. The size helpers at the end let a derived
 * class refuse a shape before a buffer is allocated from it.
 */
#include "cls/tarvo/execute/op_executor/op_executor.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>

#include "cls/tarvo/compile/op_define/op_define_factory.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

void ReleaseEvent(cl_event& event)
{
    (void)CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event);
    // Null means "no launch to ask about" to Run, CheckLaunch and the destructor, so a released
    // handle must not stay here.
    event = nullptr;
}

} // namespace

OpExecutor::OpExecutor(std::shared_ptr<zu::OpDesc> opDesc) : opDesc_(std::move(opDesc)) {}

uint64_t OpExecutor::HostBytes() const
{
    return 0;
}

void OpExecutor::BeginRun() {}

OpExecutor::~OpExecutor()
{
    // A derived destructor runs before this one and can still test isInit_ to decide whether its
    // own buffer needs freeing.
    if (!isInit_) {
        return;
    }
    OpenclKernelMngr::GetInstance().ReleaseKernel(kernel_);
    kernel_ = nullptr;
    for (const clImage& image : outputs_) {
        // Only the handle: copying the shape could throw in a destructor.
        clImage copy;
        copy.mem = image.mem;
        (void)OpenclMemoryMngr::GetInstance().FreeImage2D(copy);
    }
    outputs_.clear();
    if (event_ != nullptr) {
        ReleaseEvent(event_);
    }
    opDesc_.reset();
    isInit_ = false;
}

uint32_t OpExecutor::Run(Launch launch)
{
    // The launch below writes a new handle into event_, so the earlier one has to be released
    // first or its reference would be lost.
    if (event_ != nullptr) {
        ReleaseEvent(event_);
    }
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    uint32_t ret = launch == Launch::WAITED ? kernels.RunKernel(kernel_, globalWorkSize_, &event_)
                                            : kernels.EnqueueKernel(kernel_, globalWorkSize_, &event_);
    if (ret != 0) {
        TARVO_LOGE("ret %d", static_cast<int>(ret));
        TARVO_REASON("op %s: its launch failed", Label().c_str());
        return vexa::FAILURE;
    }
    // Counts accepted launches, so a QUEUED one counts before it has finished.
    // Image2BufferOpExecutor relies on this: if BeginRun noted 4, a count still at 4 means nothing
    // new to copy, and 5 means this run's result can be read.
    ++launchCount_;
    return vexa::SUCCESS;
}

uint64_t OpExecutor::LaunchCount() const
{
    return launchCount_;
}

uint32_t OpExecutor::CheckLaunch()
{
    if (event_ == nullptr) {
        return vexa::SUCCESS; // nothing enqueued
    }
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    cl_int status = CL_QUEUED;
    uint32_t ret = kernels.GetEventExecutionStatus(event_, status);
    // OpenCL statuses fall from CL_QUEUED (3) to CL_COMPLETE (0), and errors are negative. A
    // launch that already failed therefore skips the wait and goes straight to the error report
    // below.
    if (ret == vexa::SUCCESS && status > CL_COMPLETE) {
        // Still queued or running; a failed wait shows in the status read after it.
        (void)kernels.WaitForEvent(event_);
        ret = kernels.GetEventExecutionStatus(event_, status);
    }
    if (ret != vexa::SUCCESS) {
        TARVO_LOGE("op %s: how its launch ended is unknown", Label().c_str());
        return vexa::FAILURE;
    }
    if (status != CL_COMPLETE) {
        TARVO_LOGE("op %s: its launch failed while executing with %s (%d)", Label().c_str(), OpenclErrorName(status),
            static_cast<int>(status));
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

std::string OpExecutor::Label() const
{
    try {
        return opDesc_ == nullptr ? std::string("?") : opDesc_->GetName() + "(" + opDesc_->GetType() + ")";
    } catch (...) {
        return std::string(); // no memory for the label: the message goes without it
    }
}

uint32_t OpExecutor::GetProfiling(unsigned long& start, unsigned long& end)
{
    return OpenclKernelMngr::GetInstance().GetEventProfilingInfo(event_, start, end);
}

std::vector<clImage> OpExecutor::GetOutputs()
{
    // The vector is a copy, but the image handles in it stay owned by this executor, whose
    // destructor frees them.
    return outputs_;
}

zu::OpDesc* OpExecutor::OpDesc() const
{
    return opDesc_.get();
}

// With firstIndex 2, images 0 and 1 become arguments 2 and 3. `record` marks output images, which
// this executor takes over; inputs pass false and stay with their owner.
uint32_t OpExecutor::BindImages(const std::vector<clImage>& images, unsigned int firstIndex, bool record)
{
    const uint32_t count = static_cast<uint32_t>(images.size());
    for (uint32_t i = 0; i < count; ++i) {
        cl_mem mem = images[i].mem;
        uint32_t ret = OpenclKernelMngr::GetInstance().SetKernelArg(kernel_, firstIndex + i, sizeof(cl_mem), &mem);
        if (ret == vexa::SUCCESS && record) {
            try {
                outputs_.push_back(images[i]);
            } catch (...) {
                TARVO_LOGE("no memory to record output image %u", i);
                ret = vexa::FAILURE;
            }
        }
        if (ret != vexa::SUCCESS) {
            if (record) {
                // Output images are handed over with the call: those that
                // cannot be recorded are freed here, or nobody would.
                for (uint32_t rest = i; rest < count; ++rest) {
                    clImage lost;
                    lost.mem = images[rest].mem;
                    (void)OpenclMemoryMngr::GetInstance().FreeImage2D(lost);
                }
            }
            return ret;
        }
    }
    return vexa::SUCCESS;
}

// Reads globalWorkSize_ as it stands, so the derived Init has to fill it first.
void OpExecutor::BindWorkSizes()
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    int32_t width = static_cast<int32_t>(globalWorkSize_[0]);
    int32_t height = static_cast<int32_t>(globalWorkSize_[1]);
    (void)kernels.SetKernelArg(kernel_, 0, sizeof(int32_t), &width);
    (void)kernels.SetKernelArg(kernel_, 1, sizeof(int32_t), &height);
}

// Arguments 2 and 3 are left for the image and the buffer, whose order depends on the conversion:
// Image2BufferOpExecutor puts its image at 2 and passes 3 as bufferIndex. The buffer belongs to
// the caller, which frees it.
void OpExecutor::BindConversionArgs(int32_t h, int32_t w, int32_t c, unsigned int bytes, unsigned int bufferIndex,
    clBuffer& buffer)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    BindWorkSizes();
    (void)kernels.SetKernelArg(kernel_, 4, sizeof(int32_t), &h);
    (void)kernels.SetKernelArg(kernel_, 5, sizeof(int32_t), &w);
    (void)kernels.SetKernelArg(kernel_, 6, sizeof(int32_t), &c);
    // A null buffer is a legal argument, so binding a failed allocation would
    // let every launch read or write through a null pointer; left unbound,
    // the launch fails instead.
    if (OpenclMemoryMngr::GetInstance().AllocCLBuffer(bytes, buffer) == vexa::SUCCESS) {
        (void)kernels.SetKernelArg(kernel_, bufferIndex, sizeof(cl_mem), &buffer.mem);
    }
}

uint64_t OpExecutor::HalfTensorBytes64(const zu::Shape& shape)
{
    uint64_t bytes = 2;
    for (int64_t dim : shape.GetDims()) {
        // Dividing first detects an overflow before the multiplication could wrap. UINT64_MAX then
        // exceeds the 32-bit limit callers compare with, so a negative or huge shape is refused. A
        // 1x3x224x224 shape gives 2 x 3 x 224 x 224 = 301056.
        if (dim < 0 || (dim != 0 && bytes > UINT64_MAX / static_cast<uint64_t>(dim))) {
            return UINT64_MAX;
        }
        bytes *= static_cast<uint64_t>(dim);
    }
    return bytes;
}

bool OpExecutor::ImageFitsTensor(const std::vector<uint32_t>& imageShape, const zu::Shape& shape)
{
    if (imageShape.size() != 2 || shape.GetDimNum() != 4) {
        return false;
    }
    for (int64_t dim : shape.GetDims()) {
        // A zero dimension would make the byte count 0 and slip under the limit below, so it is
        // refused here.
        if (dim <= 0) {
            return false;
        }
    }
    if (HalfTensorBytes64(shape) > UINT32_MAX) {
        return false;
    }
    // Positive and within 32 bits, so the image's extents do not wrap.
    const std::array<int64_t, 2> image = ComputeImageShape(shape);
    return imageShape[0] == static_cast<uint64_t>(image[0]) && imageShape[1] == static_cast<uint64_t>(image[1]);
}

// Wraps above 32 bits, so the shape has to pass a HalfTensorBytes64 check against UINT32_MAX
// first, as Image2BufferOpExecutor::Init does.
unsigned int OpExecutor::HalfTensorBytes(const zu::TensorDesc& desc)
{
    unsigned int size = 2;
    for (int64_t dim : desc.GetShape().GetDims()) {
        size *= static_cast<unsigned int>(dim);
    }
    return size;
}

} // namespace tarvo
