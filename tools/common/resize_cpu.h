// The resize computed on the CPU in double precision, straight from the two
// definitions of bilinear resizing, to judge what the device returned.
#ifndef TOOLS_COMMON_RESIZE_CPU_H
#define TOOLS_COMMON_RESIZE_CPU_H

#include <array>
#include <cstdint>
#include <vector>

namespace tarvo_tools {

// Source coordinate of output index `o` along an axis of `in` source and
// `out` output samples. Plain: half-pixel centres, clamped at 0. Aligned
// corners: the first and last samples of both axes coincide; a single output
// sample takes the first source sample.
double SourceCoordinate(bool alignCorners, int64_t o, int64_t in, int64_t out);

// NCHW double-precision resize of `input` (half bits, extents `in`) to
// outH x outW.
std::vector<double> ResizeReference(const std::array<int64_t, 4>& in, const std::vector<uint16_t>& input, int64_t outH,
    int64_t outW, bool alignCorners);

struct ErrorSummary {
    double largestAbsolute = 0.0;
    // The largest absolute error over the largest reference magnitude: an
    // element-wise ratio says nothing where the reference is near zero.
    double largestRelative = 0.0;
    uint64_t nonFinite = 0; // device results that are NaN or infinite
};

ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<double>& reference);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_RESIZE_CPU_H
