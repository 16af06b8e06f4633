// NCHW extents as tarvo-run handles them, with the element limit every
// tensor it holds in memory must keep to.
#ifndef TOOLS_TARVO_RUN_SHAPE_H
#define TOOLS_TARVO_RUN_SHAPE_H

#include <array>
#include <cstdint>
#include <string>

#include "tools/common/tensor_io.h"

namespace tarvo_run {

using Shape4 = std::array<int64_t, 4>;

// Host buffers and the reference are held in memory; beyond this many
// elements a run is refused instead of exhausting it.
constexpr int64_t MAX_ELEMENTS = tarvo_tools::MAX_TENSOR_ELEMENTS;

// "NxCxHxW".
std::string Describe(const Shape4& s);
// The element count, or MAX_ELEMENTS + 1 when it is larger or an extent is
// not positive.
int64_t Elements(const Shape4& s);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_SHAPE_H
