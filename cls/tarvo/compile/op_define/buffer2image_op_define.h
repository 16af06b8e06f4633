/*
 * Turns the shared conversion template into the definition for "Buffer2Image" nodes.
 */
#ifndef TARVO_COMPILE_OP_DEFINE_BUFFER2IMAGE_OP_DEFINE_H
#define TARVO_COMPILE_OP_DEFINE_BUFFER2IMAGE_OP_DEFINE_H

#include <memory>

#include "cls/tarvo/compile/op_define/conversion_op_define.h"

namespace tarvo {

// A template argument cannot be a string literal; inline gives all source files one array and so
// one type.
inline constexpr char BUFFER2IMAGE_IMAGE_SHAPE_ATTR[] = "OutImageShape";

// Writes "OutImageShape" from input 0.
using Buffer2ImageOpDefine = ConversionOpDefine<BUFFER2IMAGE_IMAGE_SHAPE_ATTR>;

std::shared_ptr<OpDefine> Creator_Buffer2ImageOpDefine();

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_BUFFER2IMAGE_OP_DEFINE_H
