#include "cls/tarvo/execute/op_executor/image2buffer_op_executor.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "infra/log/vexa_log.h"
#include "zu/attr_utils.h"

namespace tarvo {

namespace {
// The type string must stay the one that BindOutputs demands of the node in front of a graph
// output.
const OpExecuteRegister g_image2bufferRegister("Image2Buffer", Creator_Image2BufferOp);
} // namespace

std::shared_ptr<OpExecutor> Creator_Image2BufferOp(std::shared_ptr<zu::OpDesc> opDesc)
{
    return vexa::make_shared_nothrow<Image2BufferOpExecutor>(std::move(opDesc));
}

Image2BufferOpExecutor::Image2BufferOpExecutor(std::shared_ptr<zu::OpDesc> opDesc) : OpExecutor(std::move(opDesc)) {}

Image2BufferOpExecutor::~Image2BufferOpExecutor()
{
    // A failed allocation left no buffer to release.
    if (isInit_ && buffer_.mem != nullptr) {
        (void)OpenclMemoryMngr::GetInstance().FreeCLBuffer(buffer_);
    }
}

uint32_t Image2BufferOpExecutor::SetInputs(std::vector<clImage> inputs)
{
    return BindImages(inputs, 2U, false);
}

uint32_t Image2BufferOpExecutor::SetOutputs(std::vector<clImage> /*outputs*/)
{
    return vexa::SUCCESS;
}

uint32_t Image2BufferOpExecutor::Init()
{
    const zu::TensorDesc& inputDesc = opDesc_->GetInputDesc(0);
    const zu::TensorDesc& outputDesc = opDesc_->GetOutputDesc(0);
    std::vector<uint32_t> inShapeList;
    (void)zu::AttrUtils::GetListInt(opDesc_, "InImageShape", inShapeList);
    // A missing attribute leaves the list empty and fails here, before its two entries are read as
    // the work size.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, inShapeList.size() == 2);
    globalWorkSize_[0] = inShapeList[0];
    globalWorkSize_[1] = inShapeList[1];

    const zu::Shape& shape = inputDesc.GetShape();
    int32_t h = static_cast<int32_t>(shape.GetDim(2));
    int32_t w = static_cast<int32_t>(shape.GetDim(3));
    int32_t c = static_cast<int32_t>(shape.GetDim(1));
    VEXA_CHECK_TRUE(AI_LOG_ERROR, h != 0 && w != 0 && c != 0);
    // The kernel writes the whole input tensor into a buffer sized by the output description.
    const uint64_t tensorBytes = HalfTensorBytes64(shape);
    const uint64_t bufferBytes = HalfTensorBytes64(outputDesc.GetShape());
    // With 24 tensor bytes, an output description of 16 is refused because the kernel would write
    // past the buffer, while 32 passes. The sizes are compared in 64 bits, so one of 4294967296 is
    // refused instead of wrapping to 0.
    VEXA_CHECK_TRUE(AI_LOG_ERROR,
        ImageFitsTensor(inShapeList, shape) && tensorBytes <= bufferBytes && bufferBytes <= UINT32_MAX);

    VEXA_CHECK_TRUE(AI_LOG_ERROR, OpenclKernelMngr::GetInstance().GetKernel("ImageToNCHWBuffer", kernel_) == vexa::SUCCESS);
    // Sized by the output description: that is what the host receives.
    BindConversionArgs(h, w, c, HalfTensorBytes(outputDesc), 3U, buffer_);
    isInit_ = true;
    return vexa::SUCCESS;
}

uint32_t Image2BufferOpExecutor::UpdateInput(int /*index*/, const zu::BaseBuffer& /*buffer*/)
{
    return vexa::SUCCESS;
}

uint32_t Image2BufferOpExecutor::UpdateOutput(int /*index*/, zu::BaseBuffer& buffer)
{
    if (buffer.GetSize() < buffer_.size) {
        TARVO_LOGE("UpdateOutput fail %d, %d", static_cast<int>(buffer_.size), static_cast<int>(buffer.GetSize()));
        return vexa::FAILURE;
    }
    // Until this run's launch the device buffer holds an earlier run's
    // result (or nothing yet); after its copy it holds nothing new.
    const uint64_t launch = LaunchCount();
    if (launch == runStartLaunch_) {
        return vexa::SUCCESS;
    }
    if (launch != copiedLaunch_) {
        copiedTo_.clear();
        copiedLaunch_ = launch;
    }
    if (std::find(copiedTo_.begin(), copiedTo_.end(), buffer.GetData()) != copiedTo_.end()) {
        return vexa::SUCCESS;
    }
    // Exactly the device buffer's bytes: the host size (64 bits) only has to cover them.
    const uint32_t ret = OpenclMemoryMngr::GetInstance().ReadCLBuffer(buffer_, buffer.GetData(), buffer_.size);
    if (ret == vexa::SUCCESS) {
        try {
            copiedTo_.push_back(buffer.GetData());
        } catch (...) {
            // Not remembered: the next binding copies the same bytes again.
        }
    }
    return ret;
}

void Image2BufferOpExecutor::BeginRun()
{
    runStartLaunch_ = LaunchCount();
}

uint64_t Image2BufferOpExecutor::HostBytes() const
{
    return buffer_.size;
}

} // namespace tarvo
