/*
 * Registers, at load time, the creator through which the factory makes definitions for nodes of
 * type "Image2Buffer".
 */
#include "cls/tarvo/compile/op_define/image2buffer_op_define.h"

namespace tarvo {

std::shared_ptr<OpDefine> Creator_Image2BufferOpDefine()
{
    return vexa::make_shared_nothrow<Image2BufferOpDefine>();
}

namespace {
const OpDefineRegister g_image2bufferOpDefineRegister("Image2Buffer", Creator_Image2BufferOpDefine);
} // namespace

} // namespace tarvo
