/*
 * Resamples half-precision NCHW planes and measures how far a result lies from such a reference.
 * Both resizers first build one table per axis, with two neighbour indices and a weight for each
 * output index, then blend four source samples per output element, along the width first and the
 * height second. They write the same element order, so either result can go to
 * CompareWithReference. Extents must be at least 1 and the input must hold their full product,
 * since samples are addressed from the extents alone.
 */
#include "tools/common/resize_cpu.h"

#include <algorithm>
#include <cmath>

#include "tools/common/half.h"

namespace tarvo_tools {

// Plain, 2 samples to 4: index 0 gives 0.5 * 2 / 4 - 0.5 = -0.25, raised to 0, and index 3 gives
// 1.25, beyond the last sample, which Taps handles. Aligned, 3 samples to 5: index 1 gives 1 * 2 /
// 4 = 0.5. A single aligned output would divide by zero, hence its own case.
double SourceCoordinate(bool alignCorners, int64_t o, int64_t in, int64_t out)
{
    if (alignCorners) {
        return out == 1 ? 0.0 : static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1);
    }
    return std::max(0.0, (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5);
}

namespace {

// Neighbours and weight of one output index along one axis.
struct Tap {
    int64_t lo;
    int64_t hi;
    double weight; // of `hi`
};

std::vector<Tap> Taps(bool alignCorners, int64_t in, int64_t out)
{
    std::vector<Tap> taps(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        const double s = SourceCoordinate(alignCorners, o, in, out);
        // At the far end both neighbours become the last sample, so the weight no longer matters:
        // coordinate 1.25 on 2 samples gives lo = hi = 1 with weight 0.25.
        const int64_t lo = std::min(static_cast<int64_t>(std::floor(s)), in - 1);
        taps[static_cast<size_t>(o)] = {lo, std::min(lo + 1, in - 1), s - static_cast<double>(lo)};
    }
    return taps;
}

// The neighbours a and b blended with weight w of b. A neighbour of weight
// 0 contributes nothing: 0 x inf (or NaN) must not turn a sample that falls
// on a source pixel into NaN.
double Blend(double a, double b, double w)
{
    return w == 0.0 ? a : (1.0 - w) * a + w * b;
}

} // namespace

std::vector<double> ResizeReference(
    const std::array<int64_t, 4>& in, const std::vector<uint16_t>& input, int64_t outH, int64_t outW, bool alignCorners)
{
    const int64_t planes = in[0] * in[1];
    const int64_t inH = in[2];
    const int64_t inW = in[3];
    const std::vector<Tap> rows = Taps(alignCorners, inH, outH);
    const std::vector<Tap> cols = Taps(alignCorners, inW, outW);
    std::vector<double> out(static_cast<size_t>(planes * outH * outW));
    // Holds one plane widened to double and is refilled for each plane in turn.
    std::vector<double> plane(static_cast<size_t>(inH * inW));
    for (int64_t p = 0; p < planes; ++p) {
        for (size_t i = 0; i < plane.size(); ++i) {
            plane[i] = static_cast<double>(HalfToFloat(input[static_cast<size_t>(p * inH * inW) + i]));
        }
        auto at = [&](int64_t y, int64_t x) { return plane[static_cast<size_t>(y * inW + x)]; };
        for (int64_t y = 0; y < outH; ++y) {
            const Tap& r = rows[static_cast<size_t>(y)];
            for (int64_t x = 0; x < outW; ++x) {
                const Tap& c = cols[static_cast<size_t>(x)];
                const double top = Blend(at(r.lo, c.lo), at(r.lo, c.hi), c.weight);
                const double bottom = Blend(at(r.hi, c.lo), at(r.hi, c.hi), c.weight);
                out[static_cast<size_t>((p * outH + y) * outW + x)] = Blend(top, bottom, r.weight);
            }
        }
    }
    return out;
}

namespace {

// The two overloads let Compare take either reference type; a uint16_t is read as half bits, not
// as an integer.
double ValueOf(double value)
{
    return value;
}

double ValueOf(uint16_t bits)
{
    return static_cast<double>(HalfToFloat(bits));
}

// 0 finite, 1 NaN, 2 +inf, 3 -inf.
int Kind(double value)
{
    // NaN is tested before the sign because NaN > 0 is false and would be taken for -inf.
    return std::isfinite(value) ? 0 : std::isnan(value) ? 1 : value > 0 ? 2 : 3;
}

template <typename Reference>
ErrorSummary Compare(const std::vector<uint16_t>& result, const std::vector<Reference>& reference)
{
    ErrorSummary summary;
    double largestReference = 0.0;
    // Positions past the shorter vector are not compared, and the summary does not record a
    // difference in length.
    const size_t count = std::min(result.size(), reference.size());
    for (size_t i = 0; i < count; ++i) {
        const double got = ValueOf(result[i]);
        const double want = ValueOf(reference[i]);
        const int gotKind = Kind(got);
        const int wantKind = Kind(want);
        if (gotKind != wantKind) {
            ++summary.nonFiniteDiffer;
            if (summary.firstDiffer < 0) {
                summary.firstDiffer = static_cast<int64_t>(i);
            }
            continue;
        }
        // Equal infinities must leave before the subtraction: inf - inf is NaN.
        if (gotKind != 0) {
            ++summary.nonFiniteAgree;
            continue;
        }
        largestReference = std::max(largestReference, std::fabs(want));
        const double deviation = std::fabs(got - want);
        // The first finite pair is recorded even at deviation 0, so largestAt stays -1 only when
        // there is none. Equal deviations keep the earliest position.
        if (summary.largestAt < 0 || deviation > summary.largestAbsolute) {
            summary.largestAbsolute = deviation;
            summary.largestAt = static_cast<int64_t>(i);
        }
    }
    summary.largestRelative = largestReference > 0.0 ? summary.largestAbsolute / largestReference : 0.0;
    return summary;
}

// One axis of the kernel definition: both neighbours and the weight of the
// upper one, as float (plain) or half bits (aligned).
struct KernelTap {
    int64_t lo;
    int64_t hi;
    // KernelTaps sets only the weight its mode uses; the other stays zero.
    float weight;        // plain
    uint16_t halfWeight; // aligned
};

int64_t Neighbours(double coordinate, int64_t in, int64_t& hi)
{
    // The upper clamp matters when rounding carries a coordinate past the source: resizing 2052
    // samples to 2052 in half arithmetic turns index 2051 into 2052, and lo becomes 2051.
    const int64_t lo = std::min(in - 1, std::max<int64_t>(0, static_cast<int64_t>(std::floor(coordinate))));
    hi = std::min(in - 1, lo + 1);
    return lo;
}

// Half coordinates only for aligned corners without floatCoordinates.
std::vector<KernelTap> KernelTaps(bool alignCorners, bool floatCoordinates, int64_t in, int64_t out)
{
    std::vector<KernelTap> taps(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        KernelTap& tap = taps[static_cast<size_t>(o)];
        const float alignedScale = out == 1 ? 0.0F : static_cast<float>(in - 1) / static_cast<float>(out - 1);
        float coordinate = 0.0F;
        if (alignCorners && !floatCoordinates) {
            const float index = HalfToFloat(DoubleToHalf(static_cast<double>(o)));
            const uint16_t half = FloatToHalf(index * alignedScale);
            const double c = ValueOf(half);
            tap.lo = Neighbours(c, in, tap.hi);
            // lo is rounded to a half before the subtraction too: with c = 2052 and lo = 2051, lo
            // becomes 2052 and the weight is 0.
            tap.halfWeight = DoubleToHalf(c - ValueOf(DoubleToHalf(static_cast<double>(tap.lo))));
            continue;
        }
        if (alignCorners) {
            coordinate = static_cast<float>(o) * alignedScale;
        } else {
            // The order and type of these steps are part of the result: dividing last, as
            // SourceCoordinate does, can round differently.
            const float scale = static_cast<float>(in) / static_cast<float>(out);
            const float product = (static_cast<float>(o) + 0.5F) * scale;
            coordinate = std::max(0.0F, product - 0.5F);
        }
        tap.lo = Neighbours(static_cast<double>(coordinate), in, tap.hi);
        tap.weight = coordinate - static_cast<float>(tap.lo);
    }
    return taps;
}

// (b - a) * w + a, each operation a half operation.
uint16_t HalfBlend(uint16_t a, uint16_t b, uint16_t w)
{
    // Double holds each intermediate exactly, so the conversion is the one rounding per step. With
    // a = 1, b = 2050 and w = 0.5, the difference 2049 becomes 2048 and the result is 1025, where
    // the exact blend is 1025.5.
    const uint16_t difference = DoubleToHalf(ValueOf(b) - ValueOf(a));
    const uint16_t product = DoubleToHalf(ValueOf(difference) * ValueOf(w));
    return DoubleToHalf(ValueOf(product) + ValueOf(a));
}

// The same in float.
float FloatBlend(float a, float b, float w)
{
    // Weight 0 has no special case as in Blend: an infinite b and a finite a give inf * 0 = NaN,
    // which stays in the result.
    const float difference = b - a;
    const float product = difference * w;
    return product + a;
}

} // namespace

std::vector<uint16_t> KernelDefinitionResize(const std::array<int64_t, 4>& in, const std::vector<uint16_t>& input,
    int64_t outH, int64_t outW, bool alignCorners, bool floatCoordinates)
{
    const int64_t planes = in[0] * in[1];
    const int64_t inH = in[2];
    const int64_t inW = in[3];
    // Must be the same condition as in KernelTaps, since it decides which weight field is read.
    const bool halfArithmetic = alignCorners && !floatCoordinates;
    const std::vector<KernelTap> rows = KernelTaps(alignCorners, floatCoordinates, inH, outH);
    const std::vector<KernelTap> cols = KernelTaps(alignCorners, floatCoordinates, inW, outW);
    std::vector<uint16_t> out(static_cast<size_t>(planes * outH * outW));
    for (int64_t p = 0; p < planes; ++p) {
        const uint16_t* plane = input.data() + p * inH * inW;
        auto at = [&](int64_t y, int64_t x) { return plane[y * inW + x]; };
        for (int64_t y = 0; y < outH; ++y) {
            const KernelTap& r = rows[static_cast<size_t>(y)];
            for (int64_t x = 0; x < outW; ++x) {
                const KernelTap& c = cols[static_cast<size_t>(x)];
                uint16_t value;
                if (halfArithmetic) {
                    const uint16_t top = HalfBlend(at(r.lo, c.lo), at(r.lo, c.hi), c.halfWeight);
                    const uint16_t bottom = HalfBlend(at(r.hi, c.lo), at(r.hi, c.hi), c.halfWeight);
                    value = HalfBlend(top, bottom, r.halfWeight);
                } else {
                    auto f = [&](int64_t yy, int64_t xx) { return HalfToFloat(at(yy, xx)); };
                    const float top = FloatBlend(f(r.lo, c.lo), f(r.lo, c.hi), c.weight);
                    const float bottom = FloatBlend(f(r.hi, c.lo), f(r.hi, c.hi), c.weight);
                    value = FloatToHalf(FloatBlend(top, bottom, r.weight));
                }
                out[static_cast<size_t>((p * outH + y) * outW + x)] = value;
            }
        }
    }
    return out;
}

ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<double>& reference)
{
    return Compare(result, reference);
}

ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<uint16_t>& reference)
{
    return Compare(result, reference);
}

double HalfStepAtLargest(const std::vector<uint16_t>& values)
{
    double largest = 0.0;
    for (uint16_t bits : values) {
        const double value = std::fabs(ValueOf(bits));
        if (std::isfinite(value)) {
            largest = std::max(largest, value);
        }
    }
    // Below 2^-14 halves are subnormal and evenly spaced at 2^-24. This also covers largest = 0,
    // for which ilogb has no usable exponent.
    if (largest < 0x1p-14) {
        return 0x1p-24;
    }
    // A half has 10 fraction bits, so 255, with exponent 7, gives 2^-3 = 0.125.
    return std::ldexp(1.0, std::ilogb(largest) - 10);
}

double DefaultTolerance(const std::vector<uint16_t>& input, bool alignCorners, bool floatCoordinates)
{
    // When the largest input magnitude is 1.0, this is 4/1024 with half coordinates and 1/1024
    // otherwise.
    return (alignCorners && !floatCoordinates ? 4.0 : 1.0) * HalfStepAtLargest(input);
}

} // namespace tarvo_tools
