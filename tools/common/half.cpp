#include "tools/common/half.h"

#include <cmath>
#include <cstring>

namespace tarvo_tools {

uint16_t FloatToHalf(float value)
{
    uint32_t x;
    std::memcpy(&x, &value, sizeof(x));
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t mag = x & 0x7fffffffu;
    if (mag >= 0x7f800000u) {
        // Infinity stays infinity; NaN stays a (quiet) NaN with its top payload bits.
        return mag == 0x7f800000u ? static_cast<uint16_t>(sign | 0x7c00u)
                                  : static_cast<uint16_t>(sign | 0x7e00u | ((mag >> 13) & 0x3ffu));
    }
    if (mag >= 0x477ff000u) { // 65520 and above round past the largest half
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (mag < 0x38800000u) { // below 2^-14: a subnormal half or zero
        const uint32_t exponent = mag >> 23;
        if (exponent < 102) { // below 2^-25: nearer to zero than to 2^-24
            return sign;
        }
        const uint32_t mantissa = (mag & 0x7fffffu) | 0x800000u;
        const uint32_t shift = 126 - exponent; // 14 to 24: value in units of 2^-24
        uint32_t q = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (q & 1u) != 0)) {
            ++q; // may carry into the smallest normal, which is the right encoding
        }
        return static_cast<uint16_t>(sign | q);
    }
    uint32_t h = (mag - 0x38000000u) >> 13; // rebias 127 -> 15, keep 10 mantissa bits
    const uint32_t rest = mag & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u) != 0)) {
        ++h;
    }
    return static_cast<uint16_t>(sign | h);
}

float HalfToFloat(uint16_t bits)
{
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1fu;
    uint32_t mantissa = bits & 0x3ffu;
    uint32_t x;
    if (exponent == 0x1f) {
        x = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        x = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        x = sign;
    } else {
        // Subnormal: normalise into a float exponent.
        uint32_t e = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --e;
        }
        x = sign | (e << 23) | ((mantissa & 0x3ffu) << 13);
    }
    float value;
    std::memcpy(&value, &x, sizeof(value));
    return value;
}

uint16_t DoubleToHalf(double value)
{
    const uint16_t sign = std::signbit(value) ? 0x8000u : 0u;
    if (std::isnan(value)) {
        return static_cast<uint16_t>(sign | 0x7e00u);
    }
    const double magnitude = std::fabs(value);
    if (magnitude >= 65520.0) { // halfway to 65536 and beyond: rounds to infinity
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (magnitude < 0x1p-14) {
        // Subnormal steps of 2^-24; 1024 steps is the smallest normal's encoding.
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(magnitude * 0x1p24)));
    }
    int exponent = 0;
    (void)std::frexp(magnitude, &exponent);
    --exponent; // magnitude in [2^exponent, 2^(exponent + 1))
    double steps = std::nearbyint(std::ldexp(magnitude, 10 - exponent)); // 1024 to 2048, ties to even
    if (steps == 2048.0) {
        steps = 1024.0;
        ++exponent;
    }
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exponent + 15) << 10 |
                                 (static_cast<uint32_t>(steps) - 1024u));
}

} // namespace tarvo_tools
