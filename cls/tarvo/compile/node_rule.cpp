/*
 * Decides from descriptions and attributes alone whether one GPU node can run, and logs the reason
 * for the first rule it breaks. GpuNodeRunnable makes sure that input 0 and output 0 exist, checks
 * each by itself, and only then compares the two. The order matters, because the comparison reads
 * axes that are known to exist only after the rank check. The node is never modified.
 */
#include "cls/tarvo/compile/node_rule.h"

#include <string>
#include <vector>

#include "infra/log/vexa_log.h"

namespace tarvo {

namespace {

constexpr size_t IMAGE_RANK = 4;
constexpr size_t N_AXIS = 0;
constexpr size_t C_AXIS = 1;

// The 64-bit parameter takes both a tensor's Format and the 32-bit value of the "format"
// attribute, so both follow one rule.
bool IsRunnableFormat(int64_t format)
{
    return format == zu::FORMAT_NCHW || format == zu::FORMAT_ND;
}

bool TensorRunnable(const zu::OpDesc& op, const char* side, const zu::TensorDesc& desc)
{
    const char* name = op.GetName().c_str();
    const std::vector<int64_t>& dims = desc.GetShape().GetDims();
    // The rank comes first because an empty dimension list would pass the loop below without a
    // single test.
    if (dims.size() != IMAGE_RANK) {
        TARVO_LOGW("node %s: %s 0 is %zu-D, the kernels take 4-D NCHW tensors", name, side, dims.size());
        return false;
    }
    for (size_t axis = 0; axis < dims.size(); ++axis) {
        // Zero and negative extents are refused except -1: {1, 3, -1, 224} passes, while {1, 3, 0,
        // 224} and {1, 3, -2, 224} do not.
        if (dims[axis] <= 0 && dims[axis] != UNKNOWN_EXTENT) {
            TARVO_LOGW("node %s: %s 0 has extent %lld at dimension %zu", name, side,
                static_cast<long long>(dims[axis]), axis);
            return false;
        }
    }
    if (desc.GetDataType() != zu::DT_FLOAT16) {
        TARVO_LOGW("node %s: %s 0 has data type %d, the kernels take only half precision (1)", name, side,
            static_cast<int>(desc.GetDataType()));
        return false;
    }
    if (!IsRunnableFormat(desc.GetFormat())) {
        TARVO_LOGW("node %s: %s 0 has format %d, the kernels take only NCHW (0) and ND (2)", name, side,
            static_cast<int>(desc.GetFormat()));
        return false;
    }
    return true;
}

// The trans-op pass gives the border tensors this format.
bool FormatAttrRunnable(const zu::OpDesc& op)
{
    // The attribute is optional; without it the formats in the tensor descriptions decide alone.
    if (!op.HasAttr("format")) {
        return true;
    }
    int32_t format = 0;
    if (!zu::AttrUtils::GetInt(op, "format", format)) {
        TARVO_LOGW("node %s: attribute format is not a 32-bit integer", op.GetName().c_str());
        return false;
    }
    if (!IsRunnableFormat(format)) {
        TARVO_LOGW("node %s: attribute format is %d, the kernels take only NCHW (0) and ND (2)",
            op.GetName().c_str(), static_cast<int>(format));
        return false;
    }
    return true;
}

// The executor reads it as a bool; any other kind would pass for false and
// run the plain resize instead of the aligned one.
bool AlignCornersAttrRunnable(const zu::OpDesc& op)
{
    bool alignCorners = false;
    if (op.HasAttr("align_corners") && !zu::AttrUtils::GetBool(op, "align_corners", alignCorners)) {
        TARVO_LOGW("node %s: attribute align_corners is not a bool", op.GetName().c_str());
        return false;
    }
    return true;
}

// An unknown extent matches anything: 3 and -1 agree, 3 and 4 do not.
bool SameExtent(int64_t a, int64_t b)
{
    return a == b || a == UNKNOWN_EXTENT || b == UNKNOWN_EXTENT;
}

} // namespace

bool GpuNodeRunnable(const zu::OpDesc& op)
{
    // Must precede the reads of description 0 below. A node that lacks both is reported for its
    // input only.
    if (op.GetInputsSize() == 0 || op.GetOutputsSize() == 0) {
        TARVO_LOGW("node %s: has no %s 0 description", op.GetName().c_str(),
            op.GetInputsSize() == 0 ? "input" : "output");
        return false;
    }
    const zu::TensorDesc& in = op.GetInputDesc(0);
    const zu::TensorDesc& out = op.GetOutputDesc(0);
    if (!TensorRunnable(op, "input", in) || !TensorRunnable(op, "output", out) || !FormatAttrRunnable(op)) {
        return false;
    }
    const zu::Shape& inShape = in.GetShape();
    const zu::Shape& outShape = out.GetShape();
    // H and W are not compared for a resize: 1x3x10x10 to 1x3x20x20 passes, 1x3x10x10 to 1x4x20x20
    // is refused.
    if (op.GetType() == "ResizeBilinear") {
        if (!AlignCornersAttrRunnable(op)) {
            return false;
        }
        if (!SameExtent(inShape.GetDim(N_AXIS), outShape.GetDim(N_AXIS)) ||
            !SameExtent(inShape.GetDim(C_AXIS), outShape.GetDim(C_AXIS))) {
            TARVO_LOGW("node %s: output 0 is %lldx%lld in N and C, input 0 %lldx%lld; a resize changes only H and W",
                op.GetName().c_str(), static_cast<long long>(outShape.GetDim(N_AXIS)),
                static_cast<long long>(outShape.GetDim(C_AXIS)), static_cast<long long>(inShape.GetDim(N_AXIS)),
                static_cast<long long>(inShape.GetDim(C_AXIS)));
            return false;
        }
    } else if (inShape != outShape) {
        // Every type other than ResizeBilinear is held to this rule. The comparison is exact and
        // does not go through SameExtent, so an extent of -1 on one side does not match 224 on the
        // other.
        TARVO_LOGW("node %s: output 0 does not have the shape of input 0; a layout conversion keeps it",
            op.GetName().c_str());
        return false;
    }
    return true;
}

} // namespace tarvo
