// binary16 from its definition, in double precision: the value of a bit
// pattern, and the nearest pattern to a value (ties to even), for checking
// the tools' own conversions.
#ifndef TESTS_TOOLS_COMMON_HALF_REFERENCE_H
#define TESTS_TOOLS_COMMON_HALF_REFERENCE_H

#include <cmath>
#include <cstdint>

namespace tarvo_test {

// Finite patterns only (exponent field below 31).
inline double HalfValue(uint16_t bits)
{
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// NaN gives 0x7e00 (callers compare NaN by class, not bits).
inline uint16_t NearestHalf(double value)
{
    if (std::isnan(value)) {
        return 0x7e00;
    }
    const uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double a = std::fabs(value);
    // Non-negative patterns grow with their bits; for rounding, the pattern
    // after the largest finite one (infinity) stands at 65536.
    auto at = [](uint32_t bits) { return bits == 0x7c00 ? 65536.0 : HalfValue(static_cast<uint16_t>(bits)); };
    if (a >= 65536.0) {
        return static_cast<uint16_t>(sign | 0x7c00);
    }
    uint32_t lo = 0;      // at(lo) <= a
    uint32_t hi = 0x7c00; // at(hi) > a
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        (at(mid) <= a ? lo : hi) = mid;
    }
    const double below = a - at(lo);
    const double above = at(hi) - a;
    const uint32_t pick = below < above ? lo : above < below ? hi : ((lo & 1) == 0 ? lo : hi);
    return static_cast<uint16_t>(sign | pick);
}

} // namespace tarvo_test

#endif // TESTS_TOOLS_COMMON_HALF_REFERENCE_H
