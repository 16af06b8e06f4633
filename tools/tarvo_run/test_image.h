// The default job's input: a seeded picture in which a wrong resize shows.
// Every channel holds a smooth gradient (its own direction), sharp edges
// (a disc brighter than its ground, a rectangle that inverts it) and fine
// detail (a one-pixel checkerboard and two-pixel stripes), each channel
// with its own placement, so a seam between channel blocks, a swapped
// channel or a row off by one stands out. Values are whole 8-bit levels
// (k / 255, as a PNG is read), so input.png holds the input exactly.
#ifndef TOOLS_TARVO_RUN_TEST_IMAGE_H
#define TOOLS_TARVO_RUN_TEST_IMAGE_H

#include <cstdint>

#include "tools/common/tensor_io.h"
#include "tools/tarvo_run/shape.h"

namespace tarvo_run {

tarvo_tools::Tensor TestImage(const Shape4& shape, uint64_t seed);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_TEST_IMAGE_H
