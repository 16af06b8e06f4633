// The resize computed on the CPU, to judge what the device returned: once
// straight from the two mathematical definitions of bilinear resizing in
// double precision, and once as the kernels define it, in their own
// arithmetic (the verdict's reference).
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

// The same resize in the kernels' arithmetic, as half bits. Plain ("Bilinear"):
// float scale in / out, coordinates (o + 0.5) * scale - 0.5 raised to 0,
// weights and blend in float, each float operation rounded to float, the
// result rounded to half. Aligned ("BilinearAlignCorners"): float scale
// (in - 1) / (out - 1) (0 for one output sample); the coordinate is the
// index as a half times the scale, formed in float and kept as a half; the
// weight and the blend (b - a) * w + a are half operations, each rounded
// once to nearest even. Aligned with `floatCoordinates`
// ("BilinearAlignCornersFloat"): the same scale, the coordinate the index
// times the scale in float, then as plain mode. Neighbours: floor of the
// coordinate, kept inside the source, and the next one clamped to the last.
std::vector<uint16_t> KernelDefinitionResize(const std::array<int64_t, 4>& in, const std::vector<uint16_t>& input,
    int64_t outH, int64_t outW, bool alignCorners, bool floatCoordinates);

// How far a result is from a reference. Finite and non-finite values are
// compared apart: a position where only one side is finite, or where they
// are different non-finite values (NaN, +inf, -inf), differs whatever the
// numbers; the same non-finite value on both sides agrees.
struct ErrorSummary {
    double largestAbsolute = 0.0; // over the positions finite on both sides
    // The largest absolute error over the largest finite reference
    // magnitude: an element-wise ratio says nothing where the reference is
    // near zero.
    double largestRelative = 0.0;
    uint64_t nonFiniteDiffer = 0;
    uint64_t nonFiniteAgree = 0;
    int64_t largestAt = -1;   // position of largestAbsolute, -1 when none
    int64_t firstDiffer = -1; // first position that differs in finiteness
};

ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<double>& reference);
ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<uint16_t>& reference);

// The spacing of half-precision numbers at the largest finite magnitude in
// `values` (2^-24 when all are 0 or not finite).
double HalfStepAtLargest(const std::vector<uint16_t>& values);

// The verdict's default tolerance against KernelDefinitionResize: one half
// step at the input's largest magnitude in plain mode and aligned with
// `floatCoordinates` (the float result rounds to half once, and a fused
// multiply-add may round the other way), four in aligned mode with half
// coordinates (two blend stages in half, whose multiply-adds a device may
// fuse, each moving a result by up to about 1.5 steps).
double DefaultTolerance(const std::vector<uint16_t>& input, bool alignCorners, bool floatCoordinates);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_RESIZE_CPU_H
