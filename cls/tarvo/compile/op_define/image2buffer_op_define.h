/*
 * Turns the shared conversion template into the definition for "Image2Buffer" nodes.
 */
#ifndef TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H
#define TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H

#include <memory>

#include "cls/tarvo/compile/op_define/conversion_op_define.h"

namespace tarvo {

// A named array, as a string literal cannot be a template argument; inline keeps its address the
// same everywhere.
inline constexpr char IMAGE2BUFFER_IMAGE_SHAPE_ATTR[] = "InImageShape";

// Writes "InImageShape" from input 0.
using Image2BufferOpDefine = ConversionOpDefine<IMAGE2BUFFER_IMAGE_SHAPE_ATTR>;

std::shared_ptr<OpDefine> Creator_Image2BufferOpDefine();

} // namespace tarvo

#endif // TARVO_COMPILE_OP_DEFINE_IMAGE2BUFFER_OP_DEFINE_H
