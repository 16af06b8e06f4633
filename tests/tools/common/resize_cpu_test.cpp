// The CPU references of the tools: the comparison that keeps finite and
// non-finite values apart, the double-precision resize where every sample
// falls on a source pixel, and the kernel definition on cases worked by hand.
#include "tests/tools/common/half_reference.h"
#include "tools/common/resize_cpu.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvo_test::NearestHalf;

constexpr double INF = std::numeric_limits<double>::infinity();
const double NAN_VALUE = std::nan("");

TEST(CompareWithReference, CountsFiniteAndNonFiniteApart)
{
    struct Pair {
        double result;
        double reference;
    };
    // Positions 2 to 5 differ in finiteness; 6 and 7 agree; the rest are finite.
    const std::vector<Pair> pairs = {
        {0.5, 0.25},      // 0: error 0.25
        {1.0, 1.0},       // 1
        {1.0, INF},       // 2: only the reference is infinite
        {NAN_VALUE, 1.0}, // 3: only the result is not a number
        {-INF, INF},      // 4: both infinite, of other signs
        {INF, NAN_VALUE}, // 5: infinity against NaN
        {INF, INF},       // 6
        {NAN_VALUE, NAN_VALUE}, // 7
        {-2.0, -2.5},     // 8: error 0.5, the largest
    };
    std::vector<uint16_t> result;
    std::vector<double> reference;
    for (const Pair& p : pairs) {
        result.push_back(NearestHalf(p.result));
        reference.push_back(p.reference);
    }
    const tarvo_tools::ErrorSummary s = tarvo_tools::CompareWithReference(result, reference);
    EXPECT_EQ(s.nonFiniteDiffer, 4u);
    EXPECT_EQ(s.firstDiffer, 2);
    EXPECT_EQ(s.nonFiniteAgree, 2u);
    EXPECT_EQ(s.largestAbsolute, 0.5);
    EXPECT_EQ(s.largestAt, 8);
    // Over the largest finite reference magnitude, 2.5: an infinite one would make it 0.
    EXPECT_EQ(s.largestRelative, 0.5 / 2.5);
}

// Where a sample falls on a source pixel, the resize is that pixel: its
// neighbours have weight 0 and contribute nothing, whatever they hold. Each
// case puts every sample on one (source index = stride * o + offset along
// both axes); the input is seeded noise with infinities, NaNs, zeros of
// both signs, the largest finite half and subnormals among it.
TEST(ResizeReference, WholeCoordinatesGiveTheSourcePixel)
{
    struct Case {
        const char* what;
        std::array<int64_t, 4> in; // N, C, H, W
        int64_t outH, outW;
        bool alignCorners;
        int64_t stride, offset;
    };
    const Case cases[] = {
        {"plain, scale 1", {2, 3, 5, 7}, 5, 7, false, 1, 0},
        {"plain, down by 3", {1, 2, 9, 12}, 3, 4, false, 3, 1},
        {"plain, down by 5", {1, 1, 10, 15}, 2, 3, false, 5, 2},
        {"plain, up from 1x1", {1, 4, 1, 1}, 3, 5, false, 0, 0},
        {"aligned, scale 1", {1, 5, 4, 6}, 4, 6, true, 1, 0},
        {"aligned, scale 2", {2, 2, 9, 7}, 5, 4, true, 2, 0},
        {"aligned, up from 1x1", {1, 3, 1, 1}, 4, 2, true, 0, 0},
        {"aligned, one output sample", {1, 2, 6, 5}, 1, 1, true, 0, 0},
    };
    const std::vector<double> specials = {INF, -INF, NAN_VALUE, 0.0, -0.0, 65504.0, -65504.0, std::ldexp(3.0, -24)};
    std::mt19937 gen(31);
    std::uniform_real_distribution<double> noise(-2.0, 2.0);
    for (const Case& c : cases) {
        const std::string what = std::string(c.what) + ", " + std::to_string(c.in[0]) + "x" + std::to_string(c.in[1]) +
            "x" + std::to_string(c.in[2]) + "x" + std::to_string(c.in[3]) + " -> " + std::to_string(c.outH) + "x" +
            std::to_string(c.outW);
        // Each value a half, kept beside its bits.
        std::vector<double> values(static_cast<size_t>(c.in[0] * c.in[1] * c.in[2] * c.in[3]));
        std::vector<uint16_t> input(values.size());
        for (size_t i = 0; i < input.size(); ++i) {
            const bool special = gen() % 3 == 0;
            values[i] = special ? specials[gen() % specials.size()] : tarvo_test::HalfValue(NearestHalf(noise(gen)));
            input[i] = NearestHalf(values[i]);
        }
        const std::vector<double> got = tarvo_tools::ResizeReference(c.in, input, c.outH, c.outW, c.alignCorners);
        ASSERT_EQ(got.size(), static_cast<size_t>(c.in[0] * c.in[1] * c.outH * c.outW)) << what;
        for (size_t i = 0; i < got.size(); ++i) {
            const int64_t ow = static_cast<int64_t>(i) % c.outW;
            const int64_t oh = static_cast<int64_t>(i) / c.outW % c.outH;
            const int64_t plane = static_cast<int64_t>(i) / (c.outW * c.outH);
            const int64_t row = c.stride * oh + c.offset;
            const int64_t col = c.stride * ow + c.offset;
            const double want = values[static_cast<size_t>((plane * c.in[2] + row) * c.in[3] + col)];
            const bool same = std::isnan(want) ? std::isnan(got[i]) : got[i] == want;
            ASSERT_TRUE(same) << what << ": plane " << plane << " row " << oh << " column " << ow << " is " << got[i]
                              << ", source pixel (" << row << ", " << col << ") is " << want;
        }
    }
}

struct KernelCase {
    const char* name;
    bool alignCorners;
    bool floatCoordinates;
    std::vector<double> row; // 1x1x1xW
    int64_t outW;
    std::vector<double> want; // worked by hand from the definition
};

TEST(KernelDefinitionResize, RowsWorkedByHand)
{
    const KernelCase cases[] = {
        // Scale 0.5: coordinates -0.25 (raised to 0), 0.25, 0.75, 1.25 (its upper neighbour clamped).
        {"plain doubling", false, false, {0.0, 1.0}, 4, {0.0, 0.25, 0.75, 1.0}},
        // Scale 1/3 in float; the coordinates 1/3 and 2/3 kept as halves,
        // 0x3555 = 0.333251953125 and 0x3955 = 0.66650390625, are the weights.
        {"aligned, half coordinates", true, false, {0.0, 1.0}, 4, {0.0, 0.333251953125, 0.66650390625, 1.0}},
        // Each blend step rounds: 3 - 1 = 2, 2 x 0x3555 = 0.66650390625, + 1 = 1.6665039 -> 0x3eaa = 1.666015625.
        {"aligned, blend rounded", true, false, {1.0, 3.0}, 4, {1.0, 1.666015625, 2.33203125, 3.0}},
        // Float coordinates 0.33333334 and 0.6666667: 1 + 2 x 0.33333334 = 1.6666667 rounds once, to
        // 1.6669921875 (0x3eab), and 2.3333335 to 2.333984375.
        {"aligned, float coordinates", true, true, {1.0, 3.0}, 4, {1.0, 1.6669921875, 2.333984375, 3.0}},
        // One output sample takes the first source sample.
        {"aligned, one sample", true, false, {0.5, 1.0, 2.0}, 1, {0.5}},
        {"aligned, float coordinates, one sample", true, true, {0.5, 1.0, 2.0}, 1, {0.5}},
        // One source sample: scale 0, every output is it.
        {"aligned, float coordinates, one source sample", true, true, {0.75}, 3, {0.75, 0.75, 0.75}},
    };
    for (const KernelCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> input;
        for (double v : c.row) {
            input.push_back(NearestHalf(v));
        }
        const std::vector<uint16_t> got = tarvo_tools::KernelDefinitionResize(
            {1, 1, 1, static_cast<int64_t>(c.row.size())}, input, 1, c.outW, c.alignCorners, c.floatCoordinates);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(tarvo_test::HalfValue(got[i]), c.want[i]) << "column " << i;
        }
    }
}

TEST(DefaultTolerance, HalfStepsAtTheLargestInput)
{
    const std::vector<uint16_t> unit = {NearestHalf(0.1), NearestHalf(-0.75), NearestHalf(0.5)};
    EXPECT_EQ(tarvo_tools::DefaultTolerance(unit, false, false), std::ldexp(1.0, -11));
    EXPECT_EQ(tarvo_tools::DefaultTolerance(unit, true, false), 4 * std::ldexp(1.0, -11));
    EXPECT_EQ(tarvo_tools::DefaultTolerance(unit, true, true), std::ldexp(1.0, -11)); // float, as plain
    const std::vector<uint16_t> big = {NearestHalf(300.0), NearestHalf(INF)};
    EXPECT_EQ(tarvo_tools::DefaultTolerance(big, false, false), 0.25); // 256 to 512: steps of 2^-2
}

} // namespace
