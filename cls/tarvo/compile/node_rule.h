// What one GPU node must be for the kernels to compute what its descriptions
// say: the executors read only the first input and the first output (the
// image tensors), as NCHW halves.
#ifndef TARVO_COMPILE_NODE_RULE_H
#define TARVO_COMPILE_NODE_RULE_H

#include <cstdint>

#include "zu/graph.h"

namespace tarvo {

// An extent the host fills in later; the image size is known only then.
inline constexpr int64_t UNKNOWN_EXTENT = -1;

// True when input 0 and output 0 are 4-D halves in NCHW (or ND, laid out the
// same) with positive or unknown extents, a "format" attribute, if any, is an
// integer naming one of those layouts, a conversion keeps the shape and a
// resize changes only H and W, its "align_corners", if any, a bool. Otherwise a warning names the node, the tensor
// and the reason.
bool GpuNodeRunnable(const zu::OpDesc& op);

} // namespace tarvo

#endif // TARVO_COMPILE_NODE_RULE_H
