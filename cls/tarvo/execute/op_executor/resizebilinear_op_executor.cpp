/*
 * Prepares the OpenCL kernel that resizes one image into another with bilinear sampling, and
 * registers its creator with the executor factory during static initialisation. SetInputs and
 * SetOutputs pass their images on to the base class. Init does the rest from the node description:
 * it gets the kernel, checks the sizes, then fills in the work range and the scalar arguments. The
 * executor is marked initialised only after the checks have passed.
 */
#include "cls/tarvo/execute/op_executor/resizebilinear_op_executor.h"

#include <utility>

#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "cls/tarvo/execute/op_executor/op_executor_factory.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/util/reason.h"
#include "infra/log/vexa_log.h"
#include "zu/attr_utils.h"

namespace tarvo {

namespace {
const OpExecuteRegister g_resizeBilinearRegister("ResizeBilinear", Creator_ResizeBilinearOp);
} // namespace

std::shared_ptr<OpExecutor> Creator_ResizeBilinearOp(std::shared_ptr<zu::OpDesc> opDesc)
{
    return vexa::make_shared_nothrow<ResizeBilinearOpExecutor>(std::move(opDesc));
}

float ResizeScale(int64_t in, int64_t out, bool alignCorners)
{
    if (!alignCorners) {
        // Source rows or columns per output one: 4 to 8 gives 0.5.
        return static_cast<float>(in) / static_cast<float>(out);
    }
    if (out == 1) {
        return 0.0F; // (in - 1) / 0 would make every value of that dimension undefined
    }
    // Counts the gaps between samples: 4 to 7 gives 3 / 6 = 0.5, so output index 6 times the scale
    // is 3, the last source index.
    return static_cast<float>(in - 1) / static_cast<float>(out - 1);
}

ResizeBilinearOpExecutor::ResizeBilinearOpExecutor(std::shared_ptr<zu::OpDesc> opDesc)
    : OpExecutor(std::move(opDesc))
{
}

uint32_t ResizeBilinearOpExecutor::SetInputs(std::vector<clImage> inputs)
{
    return BindImages(inputs, 2U, false);
}

uint32_t ResizeBilinearOpExecutor::SetOutputs(std::vector<clImage> outputs)
{
    return BindImages(outputs, 3U, true);
}

uint32_t ResizeBilinearOpExecutor::Init()
{
    const zu::Shape& inShape = opDesc_->GetInputDesc(0).GetShape();
    const zu::Shape& outShape = opDesc_->GetOutputDesc(0).GetShape();
    bool alignCorners = false;
    (void)zu::AttrUtils::GetBool(opDesc_, "align_corners", alignCorners);

    // Dimensions 2 and 3 are taken as height and width, so both shapes must be laid out like {1,
    // 3, 224, 224}.
    const int64_t inH = inShape.GetDim(2);
    const int64_t inW = inShape.GetDim(3);
    const int64_t outH = outShape.GetDim(2);
    const int64_t outW = outShape.GetDim(3);
    // Read at each Init of an aligned node only: a changed setting takes
    // effect for the executors initialised after it, and plain nodes never
    // warn about it.
    const AlignedCoordinates coordinates =
        alignCorners ? ReadAlignedCoordinatesSetting() : AlignedCoordinates::HALF;
    const char* kernelName = alignCorners ? AlignedCornersKernel(coordinates) : "Bilinear";
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    uint32_t ret = kernels.GetKernel(kernelName, kernel_);
    // The extents are not checked yet. A zero one may give a meaningless scale here, but Init
    // fails below before the scale reaches the kernel.
    float hScale = ResizeScale(inH, outH, alignCorners);
    float wScale = ResizeScale(inW, outW, alignCorners);
    // Nothing to undo on this path: the guard that gives the kernel back is created further down.
    if (ret != vexa::SUCCESS) {
        TARVO_LOGE("GetKernel failed");
        return vexa::FAILURE;
    }

    // The kernel exists from here on; a failed check must not leave it behind.
    struct KernelGuard {
        // A reference to kernel_, so that the destructor's reset clears the executor's own handle
        // and not a copy.
        cl_kernel& kernel;
        bool keep;
        ~KernelGuard()
        {
            if (!keep) {
                OpenclKernelMngr::GetInstance().ReleaseKernel(kernel);
                kernel = nullptr;
            }
        }
    } guard{kernel_, false};
    std::vector<uint32_t> outShapeList;
    (void)zu::AttrUtils::GetListInt(opDesc_, "OutImageShape", outShapeList);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, outShapeList.size() == 2);
    globalWorkSize_[0] = outShapeList[0];
    globalWorkSize_[1] = outShapeList[1];
    int32_t ih = static_cast<int32_t>(inH);
    int32_t iw = static_cast<int32_t>(inW);
    int32_t oh = static_cast<int32_t>(outH);
    int32_t ow = static_cast<int32_t>(outW);
    // Tests the narrowed values: an extent of 4294967296 is cut to 0 and fails here, before the
    // 32-bit check below.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ih != 0 && iw != 0 && oh != 0 && ow != 0);
    // The kernel takes the extents, the driver the image size in 32 bits: cut
    // to their low bits they would resize to another size.
    std::vector<int64_t> outImage;
    (void)zu::AttrUtils::GetListInt(opDesc_, "OutImageShape", outImage);
    // Catches what the zero test lets through: 4294967297 is cut to 1, which differs from the
    // original. For the image, -1 read as 4294967295 also compares unequal, because the unsigned
    // value is widened to 64 bits.
    const bool sizesFit32Bits = ih == inH && iw == inW && oh == outH && ow == outW && outImage.size() == 2 &&
        outImage[0] == outShapeList[0] && outImage[1] == outShapeList[1];
    TARVO_CHECK_TRUE_BECAUSE(AI_LOG_ERROR, sizesFit32Bits,
        "node %s: a size beyond 32 bits (input %lldx%lld, output %lldx%lld, output image %lldx%lld); the kernel and "
        "the image take 32-bit sizes",
        opDesc_->GetName().c_str(), static_cast<long long>(inH), static_cast<long long>(inW),
        static_cast<long long>(outH), static_cast<long long>(outW),
        static_cast<long long>(outImage.size() == 2 ? outImage[0] : 0),
        static_cast<long long>(outImage.size() == 2 ? outImage[1] : 0));
    // No later step returns a failure, so the kernel now stays with the executor.
    guard.keep = true;

    // The scalars go by position, height before width: 4 and 5 the scales, 6 and 7 the input, 8
    // and 9 the output. Position and type must match the kernel's parameters.
    BindWorkSizes();
    (void)kernels.SetKernelArg(kernel_, 4, sizeof(float), &hScale);
    (void)kernels.SetKernelArg(kernel_, 5, sizeof(float), &wScale);
    (void)kernels.SetKernelArg(kernel_, 6, sizeof(int32_t), &ih);
    (void)kernels.SetKernelArg(kernel_, 7, sizeof(int32_t), &iw);
    (void)kernels.SetKernelArg(kernel_, 8, sizeof(int32_t), &oh);
    (void)kernels.SetKernelArg(kernel_, 9, sizeof(int32_t), &ow);
    if (alignCorners) {
        TARVO_LOGI("node %s: aligned corners, %s coordinates, kernel %s", opDesc_->GetName().c_str(),
                   AlignedCoordinatesName(coordinates), kernelName);
    }
    isInit_ = true;
    return vexa::SUCCESS;
}

uint32_t ResizeBilinearOpExecutor::UpdateInput(int /*index*/, const zu::BaseBuffer& /*buffer*/)
{
    return vexa::SUCCESS;
}

uint32_t ResizeBilinearOpExecutor::UpdateOutput(int /*index*/, zu::BaseBuffer& /*buffer*/)
{
    return vexa::SUCCESS;
}

} // namespace tarvo
