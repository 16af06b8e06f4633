#include "tools/common/resize_cpu.h"

#include <algorithm>
#include <cmath>

#include "tools/common/half.h"

namespace tarvo_tools {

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
        const int64_t lo = std::min(static_cast<int64_t>(std::floor(s)), in - 1);
        taps[static_cast<size_t>(o)] = {lo, std::min(lo + 1, in - 1), s - static_cast<double>(lo)};
    }
    return taps;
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
                const double top = (1.0 - c.weight) * at(r.lo, c.lo) + c.weight * at(r.lo, c.hi);
                const double bottom = (1.0 - c.weight) * at(r.hi, c.lo) + c.weight * at(r.hi, c.hi);
                out[static_cast<size_t>((p * outH + y) * outW + x)] = (1.0 - r.weight) * top + r.weight * bottom;
            }
        }
    }
    return out;
}

ErrorSummary CompareWithReference(const std::vector<uint16_t>& result, const std::vector<double>& reference)
{
    ErrorSummary summary;
    const size_t count = std::min(result.size(), reference.size());
    for (size_t i = 0; i < count; ++i) {
        const double got = static_cast<double>(HalfToFloat(result[i]));
        if (!std::isfinite(got)) {
            ++summary.nonFinite;
            continue;
        }
        const double deviation = std::fabs(got - reference[i]);
        summary.largestAbsolute = std::max(summary.largestAbsolute, deviation);
    }
    double largestReference = 0.0;
    for (size_t i = 0; i < count; ++i) {
        largestReference = std::max(largestReference, std::fabs(reference[i]));
    }
    summary.largestRelative = largestReference > 0.0 ? summary.largestAbsolute / largestReference : 0.0;
    return summary;
}

} // namespace tarvo_tools
