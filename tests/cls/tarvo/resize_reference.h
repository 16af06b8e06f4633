// Host-side references for the resize tests: half-precision conversions,
// NCHW tensor extents and their image layout, the bilinear definitions in
// double precision (plain and with aligned corners), and the per-element
// tolerances derived from each kernel's arithmetic.
#ifndef TESTS_CLS_TARVO_RESIZE_REFERENCE_H
#define TESTS_CLS_TARVO_RESIZE_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/common/half_reference.h"

namespace tarvo_test {

// ---------------------------------------------------------------- half ----

inline double HalfToDouble(uint16_t bits)
{
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    double value;
    if (exponent == 0) {
        value = std::ldexp(mantissa, -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? std::nan("") : INFINITY;
    } else {
        value = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (bits & 0x8000) != 0 ? -value : value;
}

// Rounds a finite value below 65520 in magnitude to the nearest half, ties to
// even (nearbyint in the default rounding mode).
inline uint16_t DoubleToHalf(double value)
{
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double magnitude = std::fabs(value);
    if (magnitude < std::ldexp(1.0, -14)) {
        // Subnormal grid; 1024 steps carry into the smallest normal.
        return sign | static_cast<uint16_t>(std::nearbyint(std::ldexp(magnitude, 24)));
    }
    int exponent = std::ilogb(magnitude);
    double steps = std::nearbyint(std::ldexp(magnitude, 10 - exponent));
    if (steps == 2048.0) {
        steps = 1024.0;
        ++exponent;
    }
    return sign | static_cast<uint16_t>(((exponent + 15) << 10) | (static_cast<int>(steps) - 1024));
}

// Spacing of halves at magnitude |v|.
inline double HalfUlp(double magnitude)
{
    if (magnitude < std::ldexp(1.0, -14)) {
        return std::ldexp(1.0, -24);
    }
    return std::ldexp(1.0, std::ilogb(magnitude) - 10);
}

// Uniform in [-range, range], rounded to halves.
inline std::vector<uint16_t> RandomHalves(size_t count, double range, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-range, range);
    std::vector<uint16_t> values(count);
    for (auto& v : values) {
        v = DoubleToHalf(dist(gen));
    }
    return values;
}

// ------------------------------------------------------------- tensors ----

// NCHW extents, and the image that holds such a tensor: ceil(C / 4) channel
// blocks side by side, batches stacked.
struct Dims {
    int n, c, h, w;
    int Blocks() const { return (c + 3) / 4; }
    int ImageWidth() const { return Blocks() * w; }
    int ImageHeight() const { return n * h; }
    size_t Count() const { return static_cast<size_t>(n) * c * h * w; }
    size_t Index(int b, int ch, int row, int col) const
    {
        return ((static_cast<size_t>(b) * c + ch) * h + row) * w + col;
    }
};

inline std::string Describe(const Dims& d)
{
    return std::to_string(d.n) + "x" + std::to_string(d.c) + "x" + std::to_string(d.h) + "x" + std::to_string(d.w);
}

// ------------------------------------------------------------ bilinear ----

// Source coordinate of destination index o, by the textbook definitions. With
// aligned corners an output extent of 1 has no defined scale and gets 0.
inline double SourceCoordinate(bool alignCorners, int o, int in, int out)
{
    if (alignCorners) {
        return out == 1 ? 0.0 : static_cast<double>(o) * (in - 1) / (out - 1);
    }
    return std::max(0.0, (o + 0.5) * in / out - 0.5);
}

// One destination element: the blended value and where it was sampled.
struct BilinearSample {
    double ref;
    double sh, sw; // source coordinates
    int h0, w0;    // top-left neighbour
};

// src: the input tensor of extents `in` as doubles.
inline BilinearSample BilinearAt(const Dims& in, const std::vector<double>& src, bool alignCorners, int outH, int outW,
    int b, int ch, int oh, int ow)
{
    BilinearSample s;
    s.sh = SourceCoordinate(alignCorners, oh, in.h, outH);
    s.sw = SourceCoordinate(alignCorners, ow, in.w, outW);
    s.h0 = static_cast<int>(std::floor(s.sh));
    s.w0 = static_cast<int>(std::floor(s.sw));
    const int h1 = std::min(s.h0 + 1, in.h - 1);
    const int w1 = std::min(s.w0 + 1, in.w - 1);
    const double lh = s.sh - s.h0;
    const double lw = s.sw - s.w0;
    s.ref = (1 - lh) * (1 - lw) * src[in.Index(b, ch, s.h0, s.w0)] + (1 - lh) * lw * src[in.Index(b, ch, s.h0, w1)] +
        lh * (1 - lw) * src[in.Index(b, ch, h1, s.w0)] + lh * lw * src[in.Index(b, ch, h1, w1)];
    return s;
}

// ------------------------------------------- aligned corners in half ----

// "BilinearAlignCorners" by its definition, every half operation rounded
// once (the half arithmetic of half_reference.h). Along an axis, output index
// o samples the half coordinate half(float(half(o)) * scale), the product
// formed in float; its floor and the next index are the neighbours, both kept
// inside the source; the weight is coordinate - half(floor). The three blends
// (b - a) * g + a are multiply-adds, which OpenCL lets a device fuse (one
// rounding) or not (product and sum rounded apart): `fusedMad` picks one.
struct HalfTap {
    int lo, hi;
    uint16_t gap;
};

inline HalfTap AlignedTap(int o, int in, float scale)
{
    const float product = static_cast<float>(HalfValue(NearestHalf(o))) * scale;
    const uint16_t coordinate = NearestHalf(product);
    HalfTap tap;
    tap.lo = std::min(in - 1, std::max(0, static_cast<int>(std::floor(HalfValue(coordinate)))));
    tap.hi = std::min(in - 1, tap.lo + 1);
    tap.gap = HalfSub(coordinate, NearestHalf(tap.lo));
    return tap;
}

inline std::vector<uint16_t> AlignedCornersInHalf(const Dims& in, const std::vector<uint16_t>& input, int outH,
    int outW, float hScale, float wScale, bool fusedMad)
{
    const Dims out = {in.n, in.c, outH, outW};
    auto mad = [fusedMad](uint16_t a, uint16_t b, uint16_t c) {
        return fusedMad ? HalfFma(a, b, c) : HalfAdd(HalfMul(a, b), c);
    };
    std::vector<uint16_t> result(out.Count());
    for (int oh = 0; oh < outH; ++oh) {
        const HalfTap r = AlignedTap(oh, in.h, hScale);
        for (int ow = 0; ow < outW; ++ow) {
            const HalfTap c = AlignedTap(ow, in.w, wScale);
            for (int b = 0; b < in.n; ++b) {
                for (int ch = 0; ch < in.c; ++ch) {
                    auto at = [&](int row, int col) { return input[in.Index(b, ch, row, col)]; };
                    const uint16_t top = mad(HalfSub(at(r.lo, c.hi), at(r.lo, c.lo)), c.gap, at(r.lo, c.lo));
                    const uint16_t bottom = mad(HalfSub(at(r.hi, c.hi), at(r.hi, c.lo)), c.gap, at(r.hi, c.lo));
                    result[out.Index(b, ch, oh, ow)] = mad(HalfSub(bottom, top), r.gap, top);
                }
            }
        }
    }
    return result;
}

// A device result against the two results OpenCL allows: bit for bit, a NaN
// matching any NaN (OpenCL leaves NaN payloads open).
struct HalfMatch {
    bool ok = true;
    std::string firstMismatch;
    size_t distinguishing = 0; // elements where fused and unfused differ
    size_t asFused = 0;        // of those, how many the device gave fused
    size_t asUnfused = 0;
    size_t nans = 0;           // elements where both expect NaN

    // What the device's mad did where it shows.
    std::string MadKind() const
    {
        if (distinguishing == 0) {
            return "not shown (fused and unfused agree everywhere)";
        }
        if (asFused == distinguishing) {
            return "fused";
        }
        if (asUnfused == distinguishing) {
            return "unfused";
        }
        return "mixed (" + std::to_string(asFused) + " fused, " + std::to_string(asUnfused) + " unfused)";
    }
};

inline bool SameHalf(uint16_t want, uint16_t got)
{
    return IsHalfNan(want) ? IsHalfNan(got) : want == got;
}

inline HalfMatch MatchHalves(const Dims& out, const std::vector<uint16_t>& unfused, const std::vector<uint16_t>& fused,
    const std::vector<uint16_t>& got)
{
    HalfMatch m;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool isUnfused = SameHalf(unfused[i], got[i]);
        const bool isFused = SameHalf(fused[i], got[i]);
        m.nans += IsHalfNan(unfused[i]) && IsHalfNan(fused[i]) ? 1 : 0;
        if (!SameHalf(unfused[i], fused[i])) {
            ++m.distinguishing;
            m.asFused += isFused ? 1 : 0;
            m.asUnfused += isUnfused ? 1 : 0;
        }
        if (m.ok && !isUnfused && !isFused) {
            const size_t plane = static_cast<size_t>(out.h) * out.w;
            std::ostringstream os;
            os << "(" << i / (plane * out.c) << ", " << (i / plane) % out.c << ", " << (i % plane) / out.w << ", "
               << i % out.w << "): got 0x" << std::hex << got[i] << ", unfused 0x" << unfused[i] << ", fused 0x"
               << fused[i];
            m.ok = false;
            m.firstMismatch = os.str();
        }
    }
    return m;
}

// Tolerances, derived from the arithmetic of each kernel, with M the largest
// input magnitude and u(v) the spacing of halves at v:
//
// "Bilinear": float coordinates and blend, one rounding to half when the
//   image is written (ties to even or toward zero, both allowed for
//   CL_HALF_FLOAT). The float coordinate is off by at most ~4 in*2^-24 per
//   dimension (scale, product, subtraction), which moves the result by at most
//   2M times that; the three float multiply-adds add at most ~12 M 2^-24.
//   So |err| <= u(|ref| + e) + e with e = M 2^-24 (16 + 8 (in_h + in_w)).
//
// "BilinearAlignCorners": the coordinate is a half, so it is off by d <=
//   u(src)/2 (+ 2^-22 src from the float scale and product); the result moves
//   by at most L d, L the largest step between neighbouring source pixels
//   around the sample. The gap of a half coordinate to its floor is exact.
//   Each half blend o = (b - a) g + a rounds three times (0.5 u(2M) each,
//   the difference's error scaled by g <= 1), so each row blend is within
//   1.5 u(2M); the final blend keeps that weighted error and adds 1.5 u(2M):
//   |err| <= 3 u(2M) + L_h d_h + L_w d_w.
struct Tolerance {
    double maxInput;
    Dims in;
    bool alignCorners;
    const std::vector<double>& src; // input as doubles

    double Pixel(int b, int ch, int row, int col) const
    {
        row = std::min(std::max(row, 0), in.h - 1);
        col = std::min(std::max(col, 0), in.w - 1);
        return src[in.Index(b, ch, row, col)];
    }

    double Of(double ref, int b, int ch, double sh, double sw) const
    {
        if (!alignCorners) {
            const double e = maxInput * std::ldexp(1.0, -24) * (16.0 + 8.0 * (in.h + in.w));
            return HalfUlp(std::fabs(ref) + e) + e;
        }
        const double dh = 0.5 * HalfUlp(sh * (1 + std::ldexp(1.0, -21))) + std::ldexp(sh, -22);
        const double dw = 0.5 * HalfUlp(sw * (1 + std::ldexp(1.0, -21))) + std::ldexp(sw, -22);
        const int h0 = static_cast<int>(std::floor(sh));
        const int w0 = static_cast<int>(std::floor(sw));
        double lh = 0.0;
        double lw = 0.0;
        for (int r = h0 - 1; r <= h0 + 2; ++r) {
            for (int col = w0 - 1; col <= w0 + 2; ++col) {
                lh = std::max(lh, std::fabs(Pixel(b, ch, r + 1, col) - Pixel(b, ch, r, col)));
                lw = std::max(lw, std::fabs(Pixel(b, ch, r, col + 1) - Pixel(b, ch, r, col)));
            }
        }
        return 3.0 * HalfUlp(2.0 * maxInput) + lh * dh + lw * dw;
    }
};

struct ResizeComparison {
    bool ok = true;
    std::string firstMismatch;     // "(b, ch, row, col): got ..." when !ok
    double largestDeviation = 0.0; // over the elements compared
    double largestShare = 0.0;     // largest deviation / tolerance
};

// Compares `result`, the NCHW halves of the resize of `input` (extents `in`)
// to outH x outW, element by element with the reference, each held to its
// tolerance. With aligned corners a whole source coordinate (all four corners
// among them) is held exactly by the half, however inexact the float scale:
// the weights are 0 and the source element must come through bit for bit.
// A `fixedTolerance` above 0 holds every element to that instead, with no
// exact corners (for aligned corners computed in float and rounded to half
// once: one half step at the input's largest magnitude). Stops at the first
// mismatch.
inline ResizeComparison CompareResize(const Dims& in, const std::vector<uint16_t>& input, int outH, int outW,
    bool alignCorners, const std::vector<uint16_t>& result, double fixedTolerance = 0.0)
{
    ResizeComparison cmp;
    const Dims out = {in.n, in.c, outH, outW};
    if (input.size() != in.Count() || result.size() != out.Count()) {
        cmp.ok = false;
        cmp.firstMismatch = "sizes: input " + std::to_string(input.size()) + " for " + Describe(in) + ", result " +
            std::to_string(result.size()) + " for " + Describe(out);
        return cmp;
    }
    std::vector<double> src(input.size());
    double maxInput = 0.0;
    for (size_t i = 0; i < input.size(); ++i) {
        src[i] = HalfToDouble(input[i]);
        maxInput = std::max(maxInput, std::fabs(src[i]));
    }
    const Tolerance tolerance = {maxInput, in, alignCorners, src};
    for (int b = 0; b < out.n; ++b) {
        for (int ch = 0; ch < out.c; ++ch) {
            for (int oh = 0; oh < out.h; ++oh) {
                for (int ow = 0; ow < out.w; ++ow) {
                    const BilinearSample s = BilinearAt(in, src, alignCorners, outH, outW, b, ch, oh, ow);
                    const uint16_t bits = result[out.Index(b, ch, oh, ow)];
                    const double got = HalfToDouble(bits);
                    const bool fixed = fixedTolerance > 0.0;
                    const double tol = fixed ? fixedTolerance : tolerance.Of(s.ref, b, ch, s.sh, s.sw);
                    const double deviation = std::fabs(got - s.ref);
                    cmp.largestDeviation = std::max(cmp.largestDeviation, deviation);
                    cmp.largestShare = std::max(cmp.largestShare, deviation / tol);
                    const bool whole = !fixed && alignCorners && s.sh == s.h0 && s.sw == s.w0;
                    const uint16_t source = input[in.Index(b, ch, s.h0, s.w0)];
                    std::ostringstream os;
                    os << "(" << b << ", " << ch << ", " << oh << ", " << ow << "): ";
                    if (whole && bits != source) {
                        os << "got 0x" << std::hex << bits << ", source element 0x" << source << std::dec
                           << " at whole coordinate (" << s.sh << ", " << s.sw << ")";
                    } else if (!(deviation <= tol)) {
                        os << "got " << got << ", reference " << s.ref << ", tolerance " << tol
                           << " (source coordinate " << s.sh << ", " << s.sw << ")";
                    } else {
                        continue;
                    }
                    cmp.ok = false;
                    cmp.firstMismatch = os.str();
                    return cmp;
                }
            }
        }
    }
    return cmp;
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_RESIZE_REFERENCE_H
