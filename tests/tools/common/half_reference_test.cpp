// The half arithmetic that judges the kernels, against double precision
// where double holds the exact result (then one rounding by NearestHalf is
// the definition), and against hand-worked cases where it does not.
#include "tests/tools/common/half_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using tarvo_test::HalfAdd;
using tarvo_test::HalfFma;
using tarvo_test::HalfMul;
using tarvo_test::HalfSub;
using tarvo_test::HalfValue;
using tarvo_test::IsHalfNan;
using tarvo_test::NearestHalf;

// Tests for an exponent field below 31, the range HalfValue is defined for, so patterns pass
// through here before they are decoded.
bool Finite(uint16_t h)
{
    return (h & 0x7c00) != 0x7c00;
}

// Sums and products of two halves are exact in double; so is a product plus
// a half while the operands stay within [2^-8, 2^8] in magnitude.
TEST(HalfArithmetic, RoundsTheExactResultOnce)
{
    // The fixed seed draws the same operands on each run with a given standard library, so a
    // failing pair comes back.
    std::mt19937 gen(4711);
    // Drawing bit patterns rather than values gives each exponent field the same share, so
    // subnormals turn up as often as numbers near 1. One pattern in 32 is infinity or NaN and is
    // skipped.
    std::uniform_int_distribution<uint32_t> pattern(0, 0xffff);
    std::uniform_real_distribution<double> moderate(-256.0, 256.0);
    for (int i = 0; i < 1000000; ++i) {
        const auto a = static_cast<uint16_t>(pattern(gen));
        const auto b = static_cast<uint16_t>(pattern(gen));
        if (!Finite(a) || !Finite(b)) {
            continue;
        }
        const double x = HalfValue(a);
        const double y = HalfValue(b);
        ASSERT_EQ(HalfAdd(a, b), NearestHalf(x + y)) << std::hex << a << " + " << b;
        ASSERT_EQ(HalfMul(a, b), NearestHalf(x * y)) << std::hex << a << " * " << b;
        if (x + y != 0.0 && x - y != 0.0) { // zero signs: below
            ASSERT_EQ(HalfSub(a, b), NearestHalf(x - y)) << std::hex << a << " - " << b;
        }
    }
    for (int i = 0; i < 1000000; ++i) {
        const uint16_t a = NearestHalf(moderate(gen));
        const uint16_t b = NearestHalf(moderate(gen));
        const uint16_t c = NearestHalf(moderate(gen));
        // A half of at least 2^-8 is a multiple of 2^-18, so the product is a multiple of 2^-36.
        // With c added the magnitude stays below 2^17, which takes at most 17 + 36 = 53 bits, just
        // what a double holds. No lower bound is needed on c, since every finite half is a
        // multiple of 2^-24.
        if (std::fabs(HalfValue(a)) < 1.0 / 256 || std::fabs(HalfValue(b)) < 1.0 / 256) {
            continue;
        }
        const double exact = HalfValue(a) * HalfValue(b) + HalfValue(c);
        // The sign of an exact zero is left to the hand-worked cases.
        if (exact != 0.0) {
            ASSERT_EQ(HalfFma(a, b, c), NearestHalf(exact)) << std::hex << a << " * " << b << " + " << c;
        }
    }
}

TEST(HalfArithmetic, HandWorkedCases)
{
    struct Case {
        const char* what;
        uint16_t got;
        uint16_t want;
    };
    // HalfAdd and its siblings share NearestPattern with NearestHalf, so a mistake there could
    // pass the random test. The literal patterns here do not depend on it. For example, 1 + 3 *
    // 2^-11 lies midway between 0x3c01 and 0x3c02, and the even 0x3c02 wins.
    const Case cases[] = {
        {"1 + 2^-11 ties to 1 (even)", HalfAdd(0x3c00, 0x1000), 0x3c00},
        {"1 + 3 * 2^-11 ties to 1 + 2^-9", HalfAdd(0x3c00, 0x1600), 0x3c02},
        {"65504 + 8 stays 65504", HalfAdd(0x7bff, 0x4800), 0x7bff},
        {"65504 + 16 = 65520 ties to infinity", HalfAdd(0x7bff, 0x4c00), 0x7c00},
        {"x - x is +0", HalfSub(0x3c00, 0x3c00), 0x0000},
        {"-0 + -0 is -0", HalfAdd(0x8000, 0x8000), 0x8000},
        {"-0 + +0 is +0", HalfAdd(0x8000, 0x0000), 0x0000},
        {"2^-24 * 0.5 ties to 0", HalfMul(0x0001, 0x3800), 0x0000},
        {"-2^-24 * 0.5 ties to -0", HalfMul(0x8001, 0x3800), 0x8000},
        {"3 * 2^-24 * 0.5 ties to 2 * 2^-24", HalfMul(0x0003, 0x3800), 0x0002},
        {"subnormal sum carries into the smallest normal", HalfAdd(0x03ff, 0x0001), 0x0400},
        {"2^-24 * 2^-24 + 0 rounds to +0", HalfFma(0x0001, 0x0001, 0x0000), 0x0000},
        {"-2^-24 * 2^-24 + 0 rounds to -0", HalfFma(0x8001, 0x0001, 0x0000), 0x8000},
        {"-2^-24 * 2^-24 + -0 rounds to -0", HalfFma(0x8001, 0x0001, 0x8000), 0x8000},
        {"+0 * -1 + -0 is -0", HalfFma(0x0000, 0xbc00, 0x8000), 0x8000},
        {"+0 * -1 + +0 is +0", HalfFma(0x0000, 0xbc00, 0x0000), 0x0000},
        // (1 + 2^-10)(1 + 3 * 2^-10) - 1 = 2^-8 + 3 * 2^-20: fused, the 3 * 2^-20
        // rounds up to 2^-18; unfused, the product rounds to 1 + 2^-8 first.
        {"fused", HalfFma(0x3c01, 0x3c03, 0xbc00), 0x1c01},
        {"unfused", HalfAdd(HalfMul(0x3c01, 0x3c03), 0xbc00), 0x1c00},
        // 2^-24 * 2^-1 + 2^-24 = 1.5 * 2^-24 ties to 2 * 2^-24 (even).
        {"fused tie among subnormals", HalfFma(0x0001, 0x3800, 0x0001), 0x0002},
        {"infinity + 1", HalfAdd(0x7c00, 0x3c00), 0x7c00},
        {"-infinity * -2", HalfMul(0xfc00, 0xc000), 0x7c00},
        {"finite * finite + infinity", HalfFma(0x3c00, 0x3c00, 0xfc00), 0xfc00},
        {"60000 - (-60000) overflows", HalfSub(0x7b53, 0xfb53), 0x7c00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what << std::hex << ": got 0x" << c.got << ", want 0x" << c.want;
    }
    // Covers opposite infinities, zero times infinity in either order, and NaN operands. In the
    // last entry the addend is infinite too, but 0 * infinity is already NaN, so the product has
    // to be judged before c.
    const uint16_t nans[] = {
        HalfAdd(0x7c00, 0xfc00), HalfSub(0x7c00, 0x7c00), HalfMul(0x7c00, 0x0000), HalfMul(0x8000, 0xfc00),
        HalfFma(0x7c00, 0x0000, 0x3c00), HalfFma(0x7c00, 0x3c00, 0xfc00), HalfAdd(0x7e01, 0x3c00),
        HalfMul(0x3c00, 0xfd00), HalfFma(0x3c00, 0x3c00, 0x7c01), HalfFma(0x0000, 0x7c00, 0x7c00),
    };
    for (uint16_t n : nans) {
        EXPECT_TRUE(IsHalfNan(n)) << std::hex << n;
    }
}

} // namespace
