#include "cls/tarvo/compile/op_define/buffer2image_op_define.h"

#include <vector>

#include "infra/log/vexa_log.h"

namespace tarvo {

bool Buffer2ImageOpDefine::CheckSupport(std::shared_ptr<zu::OpDesc> /*opDesc*/)
{
    return true;
}

vexa::Status Buffer2ImageOpDefine::InferImageShape(std::shared_ptr<zu::OpDesc> opDesc)
{
    const auto image = ComputeImageShape(opDesc->GetInputDesc(0).GetShape());
    try {
        // Narrowed to the low 32 bits; readers take the values as unsigned 32-bit.
        const std::vector<int32_t> imageShape{static_cast<int32_t>(image[0]), static_cast<int32_t>(image[1])};
        (void)zu::AttrUtils::SetListInt(opDesc, "OutImageShape", imageShape);
    } catch (...) {
        TARVO_LOGW("no memory to write OutImageShape");
    }
    return vexa::SUCCESS;
}

std::shared_ptr<OpDefine> Creator_Buffer2ImageOpDefine()
{
    return vexa::make_shared_nothrow<Buffer2ImageOpDefine>();
}

namespace {
const OpDefineRegister g_buffer2imageOpDefineRegister("Buffer2Image", Creator_Buffer2ImageOpDefine);
} // namespace

} // namespace tarvo
