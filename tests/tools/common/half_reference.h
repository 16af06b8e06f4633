// binary16 from its definition: the value of a bit pattern, the nearest
// pattern to a value (ties to even), and the four arithmetic operations a
// kernel uses, each computed exactly and rounded once (IEEE 754, round to
// nearest even). Written from the standard, to judge the tools' conversions
// and what the devices compute in half precision.
#ifndef TESTS_TOOLS_COMMON_HALF_REFERENCE_H
#define TESTS_TOOLS_COMMON_HALF_REFERENCE_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvo_test {

inline float FloatOfBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

inline uint32_t BitsOfFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// Finite patterns only (exponent field below 31).
inline double HalfValue(uint16_t bits)
{
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// The non-negative pattern whose value at(pattern) is nearest to a, ties to
// the even pattern; at(0x7c00) stands above every finite half and above a.
template <typename Value, typename At>
uint32_t NearestPattern(Value a, At at)
{
    uint32_t lo = 0;      // at(lo) <= a
    uint32_t hi = 0x7c00; // at(hi) > a
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        (at(mid) <= a ? lo : hi) = mid;
    }
    const Value below = a - at(lo);
    const Value above = at(hi) - a;
    return below < above ? lo : above < below ? hi : ((lo & 1) == 0 ? lo : hi);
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
    return static_cast<uint16_t>(sign | NearestPattern(a, at));
}

inline bool IsHalfNan(uint16_t bits)
{
    return (bits & 0x7c00) == 0x7c00 && (bits & 0x3ff) != 0;
}

inline bool IsHalfInf(uint16_t bits)
{
    return (bits & 0x7fff) == 0x7c00;
}

inline bool SignOf(uint16_t bits)
{
    return (bits & 0x8000) != 0;
}

// ---------------------------------------------------------- arithmetic ----

// An exact intermediate result as a whole number of 2^-48: that holds every
// product of two halves and every sum of such a product and a half.
__extension__ typedef __int128 HalfExact;

// A finite half as a whole number of 2^-24 (at most 65504 * 2^24 < 2^40).
inline int64_t HalfUnits(uint16_t bits)
{
    return static_cast<int64_t>(std::ldexp(HalfValue(bits), 24));
}

// The half nearest to v * 2^-48, ties to the even pattern; an exact zero
// takes the sign the operation's rule gives it.
inline uint16_t RoundExact(HalfExact v, bool negativeZero)
{
    if (v == 0) {
        return negativeZero ? 0x8000 : 0;
    }
    const uint16_t sign = v < 0 ? 0x8000 : 0;
    const HalfExact a = v < 0 ? -v : v;
    // As in NearestHalf: infinity stands at 65536 for rounding.
    auto at = [](uint32_t bits) {
        return bits == 0x7c00 ? static_cast<HalfExact>(65536) << 48
                              : static_cast<HalfExact>(HalfUnits(static_cast<uint16_t>(bits))) << 24;
    };
    if (a >= at(0x7c00)) {
        return static_cast<uint16_t>(sign | 0x7c00);
    }
    return static_cast<uint16_t>(sign | NearestPattern(a, at));
}

constexpr uint16_t HALF_NAN = 0x7e00; // callers compare NaN by class, not bits

// a + b. An exact zero is -0 only when both operands are -0.
inline uint16_t HalfAdd(uint16_t a, uint16_t b)
{
    if (IsHalfNan(a) || IsHalfNan(b)) {
        return HALF_NAN;
    }
    if (IsHalfInf(a) || IsHalfInf(b)) {
        if (IsHalfInf(a) && IsHalfInf(b) && SignOf(a) != SignOf(b)) {
            return HALF_NAN;
        }
        return IsHalfInf(a) ? a : b;
    }
    const HalfExact sum = static_cast<HalfExact>(HalfUnits(a) + HalfUnits(b)) * (1 << 24);
    return RoundExact(sum, SignOf(a) && SignOf(b));
}

inline uint16_t HalfSub(uint16_t a, uint16_t b)
{
    return HalfAdd(a, static_cast<uint16_t>(b ^ 0x8000));
}

inline uint16_t HalfMul(uint16_t a, uint16_t b)
{
    if (IsHalfNan(a) || IsHalfNan(b)) {
        return HALF_NAN;
    }
    const bool negative = SignOf(a) != SignOf(b);
    if (IsHalfInf(a) || IsHalfInf(b)) {
        if ((a & 0x7fff) == 0 || (b & 0x7fff) == 0) {
            return HALF_NAN;
        }
        return negative ? 0xfc00 : 0x7c00;
    }
    return RoundExact(static_cast<HalfExact>(HalfUnits(a)) * HalfUnits(b), negative);
}

// a * b + c with a single rounding.
inline uint16_t HalfFma(uint16_t a, uint16_t b, uint16_t c)
{
    if (IsHalfNan(a) || IsHalfNan(b) || IsHalfNan(c)) {
        return HALF_NAN;
    }
    const bool productNegative = SignOf(a) != SignOf(b);
    if (IsHalfInf(a) || IsHalfInf(b)) {
        if ((a & 0x7fff) == 0 || (b & 0x7fff) == 0) {
            return HALF_NAN;
        }
        if (IsHalfInf(c) && SignOf(c) != productNegative) {
            return HALF_NAN;
        }
        return productNegative ? 0xfc00 : 0x7c00;
    }
    if (IsHalfInf(c)) {
        return c;
    }
    const HalfExact exact = static_cast<HalfExact>(HalfUnits(a)) * HalfUnits(b) +
        static_cast<HalfExact>(HalfUnits(c)) * (1 << 24);
    return RoundExact(exact, productNegative && SignOf(c));
}

} // namespace tarvo_test

#endif // TESTS_TOOLS_COMMON_HALF_REFERENCE_H
