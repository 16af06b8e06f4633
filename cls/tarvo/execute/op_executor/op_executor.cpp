#include "cls/tarvo/execute/op_executor/op_executor.h"

#include <new>
#include <utility>

#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

void ReleaseEvent(cl_event& event)
{
    (void)CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event);
    event = nullptr;
}

} // namespace

OpExecutor::OpExecutor(std::shared_ptr<zu::OpDesc> opDesc) : opDesc_(std::move(opDesc)) {}

OpExecutor::~OpExecutor()
{
    if (!isInit_) {
        return;
    }
    OpenclKernelMngr::GetInstance().ReleaseKernel(kernel_);
    kernel_ = nullptr;
    for (const clImage& image : outputs_) {
        clImage copy = image;
        (void)OpenclMemoryMngr::GetInstance().FreeImage2D(copy);
    }
    outputs_.clear();
    if (event_ != nullptr) {
        ReleaseEvent(event_);
    }
    opDesc_.reset();
    isInit_ = false;
}

uint32_t OpExecutor::Run()
{
    if (event_ != nullptr) {
        ReleaseEvent(event_);
    }
    uint32_t ret = OpenclKernelMngr::GetInstance().RunKernel(kernel_, globalWorkSize_, &event_);
    if (ret != 0) {
        TARVO_LOGE("ret %d", static_cast<int>(ret));
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

uint32_t OpExecutor::GetProfiling(unsigned long& start, unsigned long& end)
{
    return OpenclKernelMngr::GetInstance().GetEventProfilingInfo(event_, start, end);
}

std::vector<clImage> OpExecutor::GetOutputs()
{
    return outputs_;
}

zu::OpDesc* OpExecutor::OpDesc() const
{
    return opDesc_.get();
}

uint32_t OpExecutor::BindImages(const std::vector<clImage>& images, unsigned int firstIndex, bool record)
{
    const uint32_t count = static_cast<uint32_t>(images.size());
    for (uint32_t i = 0; i < count; ++i) {
        cl_mem mem = images[i].mem;
        uint32_t ret = OpenclKernelMngr::GetInstance().SetKernelArg(kernel_, firstIndex + i, sizeof(cl_mem), &mem);
        if (ret != vexa::SUCCESS) {
            return ret;
        }
        if (record) {
            try {
                outputs_.push_back(images[i]);
            } catch (...) {
                // Owned from here on, even when it cannot be recorded.
                clImage lost = images[i];
                (void)OpenclMemoryMngr::GetInstance().FreeImage2D(lost);
                TARVO_LOGE("no memory to record output image %u", i);
                return vexa::FAILURE;
            }
        }
    }
    return vexa::SUCCESS;
}

void OpExecutor::BindWorkSizes()
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    int32_t width = static_cast<int32_t>(globalWorkSize_[0]);
    int32_t height = static_cast<int32_t>(globalWorkSize_[1]);
    (void)kernels.SetKernelArg(kernel_, 0, sizeof(int32_t), &width);
    (void)kernels.SetKernelArg(kernel_, 1, sizeof(int32_t), &height);
}

void OpExecutor::BindConversionArgs(int32_t h, int32_t w, int32_t c, unsigned int bytes, unsigned int bufferIndex,
    clBuffer& buffer)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    BindWorkSizes();
    (void)kernels.SetKernelArg(kernel_, 4, sizeof(int32_t), &h);
    (void)kernels.SetKernelArg(kernel_, 5, sizeof(int32_t), &w);
    (void)kernels.SetKernelArg(kernel_, 6, sizeof(int32_t), &c);
    (void)OpenclMemoryMngr::GetInstance().AllocCLBuffer(bytes, buffer);
    (void)kernels.SetKernelArg(kernel_, bufferIndex, sizeof(cl_mem), &buffer.mem);
}

unsigned int OpExecutor::HalfTensorBytes(const zu::TensorDesc& desc)
{
    unsigned int size = 2;
    for (int64_t dim : desc.GetShape().GetDims()) {
        size *= static_cast<unsigned int>(dim);
    }
    return size;
}

} // namespace tarvo
