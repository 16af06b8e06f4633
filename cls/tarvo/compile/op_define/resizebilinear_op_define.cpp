/*
 * Decides whether a ResizeBilinear node can run on the GPU and records the image sizes for its
 * input and output. Loading the library registers a creator under the type name, through which the
 * factory makes definition objects. They keep no state: both methods work only on the node
 * description they are given.
 */
#include "cls/tarvo/compile/op_define/resizebilinear_op_define.h"

#include <vector>

#include "cls/tarvo/compile/node_rule.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {
constexpr size_t SUPPORTED_DIM_NUM = 4;
constexpr int32_t SUPPORTED_FORMAT = 0;
} // namespace

bool ResizeBilinearOpDefine::CheckSupport(std::shared_ptr<zu::OpDesc> opDesc)
{
    const size_t dimNum = opDesc->GetInputDesc(0).GetShape().GetDimNum();
    if (dimNum != SUPPORTED_DIM_NUM) {
        TARVO_LOGE("input dim error %d", static_cast<int>(dimNum));
        (void)GpuNodeRunnable(*opDesc); // names the node and the tensor
        return false;
    }
    // An attribute that is there but is no 32-bit integer must not pass for 0.
    int32_t format = 0;
    if (opDesc->HasAttr("inferred_format") && !zu::AttrUtils::GetInt(opDesc, "inferred_format", format)) {
        TARVO_LOGE("node %s: attribute inferred_format is not a 32-bit integer", opDesc->GetName().c_str());
        return false;
    }
    if (format != SUPPORTED_FORMAT) {
        TARVO_LOGE("format %d not %d", format, SUPPORTED_FORMAT);
        TARVO_LOGW("node %s: attribute inferred_format is %d, the kernels take only the plain layout (%d)",
            opDesc->GetName().c_str(), format, SUPPORTED_FORMAT);
        return false;
    }
    return GpuNodeRunnable(*opDesc);
}

vexa::Status ResizeBilinearOpDefine::InferImageShape(std::shared_ptr<zu::OpDesc> opDesc)
{
    // Takes the shape as N, C, H, W. An input of 1x5x20x30 needs (5 + 3) / 4 = 2 channel blocks,
    // so its image is 2 * 30 = 60 wide and 1 * 20 = 20 high.
    const auto in = ComputeImageShape(opDesc->GetInputDesc(0).GetShape());
    const auto out = ComputeImageShape(opDesc->GetOutputDesc(0).GetShape());
    // As for the conversions: logged, not failed.
    bool written = false;
    try {
        written = zu::AttrUtils::SetListInt(opDesc, "InImageShape", std::vector<int64_t>{in[0], in[1]});
        // The call stands before "&& written" so that the output shape is still attempted when
        // writing the input shape failed.
        written = zu::AttrUtils::SetListInt(opDesc, "OutImageShape", std::vector<int64_t>{out[0], out[1]}) && written;
    } catch (...) {
        written = false;
    }
    if (!written) {
        TARVO_LOGW("no memory to write the image shapes");
    }
    return vexa::SUCCESS;
}

std::shared_ptr<OpDefine> Creator_ResizeBilinearOpDefine()
{
    return vexa::make_shared_nothrow<ResizeBilinearOpDefine>();
}

namespace {
const OpDefineRegister g_resizeBilinearOpDefineRegister("ResizeBilinear", Creator_ResizeBilinearOpDefine);
} // namespace

} // namespace tarvo
