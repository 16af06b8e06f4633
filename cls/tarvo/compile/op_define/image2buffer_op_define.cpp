#include "cls/tarvo/compile/op_define/image2buffer_op_define.h"

#include <vector>

#include "infra/log/vexa_log.h"

namespace tarvo {

bool Image2BufferOpDefine::CheckSupport(std::shared_ptr<zu::OpDesc> /*opDesc*/)
{
    return true;
}

vexa::Status Image2BufferOpDefine::InferImageShape(std::shared_ptr<zu::OpDesc> opDesc)
{
    const auto image = ComputeImageShape(opDesc->GetInputDesc(0).GetShape());
    try {
        // Narrowed to the low 32 bits; readers take the values as unsigned 32-bit.
        const std::vector<int32_t> imageShape{static_cast<int32_t>(image[0]), static_cast<int32_t>(image[1])};
        (void)zu::AttrUtils::SetListInt(opDesc, "InImageShape", imageShape);
    } catch (...) {
        TARVO_LOGW("no memory to write InImageShape");
    }
    return vexa::SUCCESS;
}

std::shared_ptr<OpDefine> Creator_Image2BufferOpDefine()
{
    return vexa::make_shared_nothrow<Image2BufferOpDefine>();
}

namespace {
const OpDefineRegister g_image2bufferOpDefineRegister("Image2Buffer", Creator_Image2BufferOpDefine);
} // namespace

} // namespace tarvo
