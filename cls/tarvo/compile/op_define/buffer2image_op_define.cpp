/*
 * Registers, at load time, the creator through which the factory makes definitions for nodes of
 * type "Buffer2Image".
 */
#include "cls/tarvo/compile/op_define/buffer2image_op_define.h"

namespace tarvo {

std::shared_ptr<OpDefine> Creator_Buffer2ImageOpDefine()
{
    return vexa::make_shared_nothrow<Buffer2ImageOpDefine>();
}

namespace {
const OpDefineRegister g_buffer2imageOpDefineRegister("Buffer2Image", Creator_Buffer2ImageOpDefine);
} // namespace

} // namespace tarvo
