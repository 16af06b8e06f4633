/*
 * Brings a host tensor onto the GPU as an image. Init reads the shapes, fetches the kernel and
 * prepares a device buffer; SetOutputs then binds the image that the kernel fills. For each
 * execution UpdateInput copies the host data into the device buffer, which has to happen before
 * the op runs.
 */
#include "cls/tarvo/execute/op_executor/buffer2image_op_executor.h"

#include <utility>

#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "infra/log/vexa_log.h"
#include "zu/attr_utils.h"

namespace tarvo {

namespace {
// Registers the creator during static initialisation, under the same type string that BindInputs
// demands of the node behind a graph input.
const OpExecuteRegister g_buffer2imageRegister("Buffer2Image", Creator_Buffer2ImageOp);
} // namespace

std::shared_ptr<OpExecutor> Creator_Buffer2ImageOp(std::shared_ptr<zu::OpDesc> opDesc)
{
    return vexa::make_shared_nothrow<Buffer2ImageOpExecutor>(std::move(opDesc));
}

Buffer2ImageOpExecutor::Buffer2ImageOpExecutor(std::shared_ptr<zu::OpDesc> opDesc) : OpExecutor(std::move(opDesc)) {}

Buffer2ImageOpExecutor::~Buffer2ImageOpExecutor()
{
    // A failed allocation left no buffer to release.
    if (isInit_ && buffer_.mem != nullptr) {
        (void)OpenclMemoryMngr::GetInstance().FreeCLBuffer(buffer_);
    }
}

// Nothing to bind: the data comes from host memory through UpdateInput, not from another op's
// image.
uint32_t Buffer2ImageOpExecutor::SetInputs(std::vector<clImage> /*inputs*/)
{
    return vexa::SUCCESS;
}

uint32_t Buffer2ImageOpExecutor::SetOutputs(std::vector<clImage> outputs)
{
    return BindImages(outputs, 3U, true);
}

uint32_t Buffer2ImageOpExecutor::Init()
{
    const zu::TensorDesc& inputDesc = opDesc_->GetInputDesc(0);
    std::vector<uint32_t> outShapeList;
    (void)zu::AttrUtils::GetListInt(opDesc_, "OutImageShape", outShapeList);
    // Also catches a missing attribute, since the lookup result is ignored and the list then stays
    // empty.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, outShapeList.size() == 2);
    globalWorkSize_[0] = outShapeList[0];
    globalWorkSize_[1] = outShapeList[1];

    const zu::Shape& shape = inputDesc.GetShape();
    // Dimensions follow NCHW: 1x3x224x320 gives c 3, h 224 and w 320.
    int32_t h = static_cast<int32_t>(shape.GetDim(2));
    int32_t w = static_cast<int32_t>(shape.GetDim(3));
    int32_t c = static_cast<int32_t>(shape.GetDim(1));
    VEXA_CHECK_TRUE(AI_LOG_ERROR, h != 0 && w != 0 && c != 0);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ImageFitsTensor(outShapeList, shape));

    VEXA_CHECK_TRUE(AI_LOG_ERROR, OpenclKernelMngr::GetInstance().GetKernel("NCHWBufferToImage", kernel_) == vexa::SUCCESS);
    BindConversionArgs(h, w, c, HalfTensorBytes(inputDesc), 2U, buffer_);
    // Set last, because the destructor releases the buffer only once this is true.
    isInit_ = true;
    return vexa::SUCCESS;
}

uint32_t Buffer2ImageOpExecutor::UpdateInput(int /*index*/, const zu::BaseBuffer& buffer)
{
    if (buffer.GetSize() < buffer_.size) {
        TARVO_LOGE("UpdateInput fail %d, %d", static_cast<int>(buffer_.size), static_cast<int>(buffer.GetSize()));
        return vexa::FAILURE;
    }
    return OpenclMemoryMngr::GetInstance().WriteCLBuffer(buffer_, buffer.GetData());
}

// Meaningful only after Init has sized the buffer; the executor's check pass compares host buffers
// with it.
uint64_t Buffer2ImageOpExecutor::HostBytes() const
{
    return buffer_.size;
}

uint32_t Buffer2ImageOpExecutor::UpdateOutput(int /*index*/, zu::BaseBuffer& /*buffer*/)
{
    return vexa::SUCCESS;
}

} // namespace tarvo
