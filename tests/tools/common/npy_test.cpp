// .npy reading and writing, half conversion and extent parsing, against
// byte images built here from the file format's definition.
#include "tests/tools/common/half_reference.h"
#include "tests/tools/common/scratch_dir.h"
#include "tools/common/tensor_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvo_test::BitsOfFloat;
using tarvo_test::FloatOfBits;
using tarvo_test::HalfValue;
using tarvo_test::IsHalfNan;
using tarvo_test::NearestHalf;
using tarvo_tools::FloatToHalf;
using tarvo_tools::HalfToFloat;
using tarvo_tools::NpyArray;

// ------------------------------------------------------------ halves ----

TEST(HalfConversion, EveryHalfDecodesToItsValueAndEncodesBack)
{
    // The counter is wider than the pattern: a uint16_t would wrap from 0xffff to 0 and the loop
    // would not end.
    for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
        const uint16_t h = static_cast<uint16_t>(bits);
        const float f = HalfToFloat(h);
        // HalfValue does not cover exponent field 31, so these patterns are checked by class and
        // sign. The sign is compared for NaN as well.
        if ((h & 0x7c00) == 0x7c00) {
            ASSERT_EQ(std::isnan(f), (h & 0x3ff) != 0) << "bits 0x" << std::hex << bits;
            ASSERT_EQ(std::isinf(f), (h & 0x3ff) == 0) << "bits 0x" << std::hex << bits;
            ASSERT_EQ(std::signbit(f), (h & 0x8000) != 0) << "bits 0x" << std::hex << bits;
            const uint16_t back = FloatToHalf(f);
            // A NaN may come back with another payload, but an infinity has to return with its own
            // bits.
            ASSERT_TRUE(IsHalfNan(h) ? IsHalfNan(back) : back == h) << "bits 0x" << std::hex << bits << " back 0x" << back;
            continue;
        }
        // Equality treats -0 and +0 as the same value, so it is the round trip on the next line
        // that catches a lost zero sign.
        ASSERT_EQ(static_cast<double>(f), HalfValue(h)) << "bits 0x" << std::hex << bits;
        ASSERT_EQ(FloatToHalf(f), h) << "bits 0x" << std::hex << bits;
    }
}

// Midpoints between neighbouring halves (exact in float) and the floats just
// beside them, in both signs: the cases where rounding decides.
TEST(HalfConversion, RoundsToNearestEvenAtEveryMidpoint)
{
    for (uint32_t bits = 0; bits < 0x7c00; ++bits) {
        // The pattern after 0x7bff is infinity, which counts as 65536 for rounding. The last
        // midpoint is therefore (65504 + 65536) / 2 = 65520, where overflow begins.
        const double next = bits + 1 == 0x7c00 ? 65536.0 : HalfValue(static_cast<uint16_t>(bits + 1));
        const float mid = static_cast<float>((HalfValue(static_cast<uint16_t>(bits)) + next) / 2);
        // Confirms that the cast to float lost nothing; a rounded midpoint would no longer test a
        // tie. A midpoint needs one bit more than a half's 11, well within a float's 24.
        ASSERT_EQ(static_cast<double>(mid), (HalfValue(static_cast<uint16_t>(bits)) + next) / 2);
        // The neighbours are one float step away; 0 and 1e9 only give the direction. For bits = 0
        // the midpoint is 2^-25: it and the float below round to 0, the float above to 0x0001.
        for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
            for (float s : {f, -f}) {
                ASSERT_EQ(FloatToHalf(s), NearestHalf(s)) << "float " << s << " (bits 0x" << std::hex << BitsOfFloat(s) << ")";
            }
        }
    }
}

TEST(HalfConversion, RandomFloatsOfEveryExponentMatchTheReference)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 400000; ++i) {
        // Random bits reach each of the 256 float exponent fields about equally, so most inputs
        // underflow or overflow a half, and about one in 256 is an infinity or a NaN.
        const float f = FloatOfBits(any(rng));
        const uint16_t got = FloatToHalf(f);
        if (std::isnan(f)) {
            ASSERT_TRUE(IsHalfNan(got)) << "case " << i << " bits 0x" << std::hex << BitsOfFloat(f);
            // NearestHalf returns 0x7e00 for a NaN of either sign, so it cannot be the reference
            // here. The sign is compared with the input's instead.
            ASSERT_EQ((got & 0x8000) != 0, std::signbit(f)) << "case " << i;
            continue;
        }
        ASSERT_EQ(got, NearestHalf(f)) << "case " << i << " float " << f << " bits 0x" << std::hex << BitsOfFloat(f);
    }
}

// Doubles round to half once: at every midpoint, a hair to either side of it
// (closer than any float could get, where rounding through float would go
// wrong), and at random.
TEST(HalfConversion, DoublesRoundOnceToTheNearestHalf)
{
    using tarvo_tools::DoubleToHalf;
    // The same walk as the float midpoint test, with each half's own value added: an exact half
    // has to come back unchanged.
    for (uint32_t bits = 0; bits < 0x7c00; ++bits) {
        const double low = HalfValue(static_cast<uint16_t>(bits));
        const double next = bits + 1 == 0x7c00 ? 65536.0 : HalfValue(static_cast<uint16_t>(bits + 1));
        const double mid = (low + next) / 2;
        // Take the double just above 1 + 2^-11. Rounded to float first it becomes 1 + 2^-11
        // exactly, and that tie goes to 0x3c00. Rounded once it lies above the midpoint and gives
        // 0x3c01.
        for (double d : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e9), low}) {
            for (double s : {d, -d}) {
                ASSERT_EQ(DoubleToHalf(s), NearestHalf(s)) << "double " << s;
            }
        }
    }
    std::mt19937_64 rng(20241224);
    // The cast to int cuts toward zero, so exponents run from about -29 to 16. That reaches below
    // 2^-25, where results vanish to zero, and from 65536 up, where they become infinity.
    std::uniform_real_distribution<double> exponent(-30.0, 17.0);
    for (int i = 0; i < 200000; ++i) {
        // The shift keeps 53 random bits, scaled to a fraction below 1, which makes the
        // significand run from 1 to 2. These values are all positive; the loop above covers both
        // signs.
        const double d = std::ldexp(1.0 + static_cast<double>(rng() >> 11) * 0x1p-53, static_cast<int>(exponent(rng)));
        ASSERT_EQ(DoubleToHalf(d), NearestHalf(d)) << "case " << i << " double " << d;
    }
    // The mask requires the full exponent and the top mantissa bit, and leaves the sign and the
    // rest of the payload open.
    EXPECT_EQ(DoubleToHalf(std::nan("")) & 0x7e00, 0x7e00);
    EXPECT_EQ(DoubleToHalf(-INFINITY), 0xfc00);
}

TEST(HalfConversion, SpecialValues)
{
    struct Case {
        float in;
        uint16_t want;
    };
    // The wanted patterns are literals, independent of NearestHalf. Floats just below 65536 are
    // 2^-8 apart, so 65519.996f is the last one before the tie at 65520 and still rounds down to
    // 65504. The float just under 2^-14 rounds up into the smallest normal, 0x0400.
    const Case cases[] = {
        {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000},
        {65504.0f, 0x7bff}, {65519.996f, 0x7bff}, {65520.0f, 0x7c00}, {1e30f, 0x7c00}, {-1e30f, 0xfc00},
        {INFINITY, 0x7c00}, {-INFINITY, 0xfc00},
        {std::ldexp(1.0f, -24), 0x0001}, {std::ldexp(1.0f, -25), 0x0000}, // tie to even: zero
        {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001}, {std::ldexp(3.0f, -25), 0x0002}, // 1.5 ulp: even 2
        {std::ldexp(1.0f, -14), 0x0400}, {std::nextafter(std::ldexp(1.0f, -14), 0.0f), 0x0400},
        {std::ldexp(1.0f, -149), 0x0000}, {-std::ldexp(1.0f, -149), 0x8000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloatToHalf(c.in), c.want) << "float " << c.in;
    }
    EXPECT_TRUE(IsHalfNan(FloatToHalf(NAN)));
    // Keeping just the top ten mantissa bits of this NaN would leave a zero mantissa, which is the
    // pattern of infinity. The conversion has to set a mantissa bit of its own.
    EXPECT_TRUE(IsHalfNan(FloatToHalf(FloatOfBits(0x7f800001)))) << "a NaN whose payload lives in low bits only";
}

// ------------------------------------------------------- npy building ----

// A .npy image from the format's definition: magic, version, little-endian
// header length (2 bytes for 1.x, 4 otherwise), the dict text padded with
// blanks and a newline to a multiple of 64 bytes, then the data.
std::vector<uint8_t> NpyImage(int major, const std::string& dict, const std::vector<uint8_t>& data, bool pad = true)
{
    const size_t lengthBytes = major == 1 ? 2 : 4;
    std::string header = dict;
    if (pad) {
        // Counts magic, version, length field, dict and the closing newline. A 59-character dict
        // in version 2 gives 8 + 4 + 59 + 1 = 72, so 56 blanks follow and the data starts at byte
        // 128. The outer remainder adds no blanks when the sum is already a multiple of 64.
        const size_t used = 8 + lengthBytes + header.size() + 1;
        header.append((64 - used % 64) % 64, ' ');
        header += '\n';
    }
    // The major version lands at byte 6, the minor at byte 7 and the length field from byte 8. The
    // refusal tests patch images at these fixed positions.
    std::vector<uint8_t> bytes = {0x93, 'N', 'U', 'M', 'P', 'Y', static_cast<uint8_t>(major), 0};
    // The stored length includes the padding and newline. In version 1 just its low 16 bits are
    // written, so a header has to stay below 65536 bytes.
    for (size_t i = 0; i < lengthBytes; ++i) {
        bytes.push_back(static_cast<uint8_t>(header.size() >> (8 * i)));
    }
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// Splits values with shifts instead of copying memory, so the bytes are the same whatever the
// host's byte order.
std::vector<uint8_t> HalfBytes(const std::vector<uint16_t>& values, bool bigEndian)
{
    std::vector<uint8_t> out;
    for (uint16_t v : values) {
        const uint8_t lo = static_cast<uint8_t>(v & 0xff);
        const uint8_t hi = static_cast<uint8_t>(v >> 8);
        out.push_back(bigEndian ? hi : lo);
        out.push_back(bigEndian ? lo : hi);
    }
    return out;
}

std::vector<uint8_t> FloatBytes(const std::vector<float>& values, bool bigEndian)
{
    std::vector<uint8_t> out;
    for (float v : values) {
        const uint32_t bits = BitsOfFloat(v);
        for (int i = 0; i < 4; ++i) {
            // For 1.0f, bits 0x3f800000, little-endian order gives 00 00 80 3f and big-endian
            // order 3f 80 00 00.
            out.push_back(static_cast<uint8_t>(bits >> (8 * (bigEndian ? 3 - i : i))));
        }
    }
    return out;
}

// The shape is pasted in as given, which lets the refusal tests pass malformed text. The writer
// test compares a written header with this text character by character, so the spacing and the
// trailing comma matter.
std::string Dict(const std::string& descr, const std::string& shape)
{
    return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
}

::testing::AssertionResult SameHalves(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want)
{
    // Sizes are compared first because the loop indexes both vectors by the length of got.
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure() << got.size() << " values, want " << want.size();
    }
    for (size_t i = 0; i < got.size(); ++i) {
        // Two NaNs match whatever their bits; anything else has to match bit for bit, so -0 and +0
        // count as different.
        if (got[i] != want[i] && !(IsHalfNan(got[i]) && IsHalfNan(want[i]))) {
            return ::testing::AssertionFailure() << "index " << i << ": got 0x" << std::hex << got[i] << ", want 0x"
                                                 << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// ----------------------------------------------------------- parsing ----

TEST(ParseNpy, HalfAndFloatDataInBothByteOrdersAndEveryVersion)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> any;
    std::uniform_real_distribution<float> moderate(-70000.0f, 70000.0f);
    std::vector<uint16_t> halves(24);
    // Random patterns can include NaNs, which is why results go through SameHalves rather than
    // plain equality.
    for (uint16_t& h : halves) {
        h = static_cast<uint16_t>(any(rng));
    }
    std::vector<float> floats;
    // Twelve rounds of two give 24 floats, as many as there are halves, so each shape in the table
    // has to multiply to 24. Raw bits bring extremes and NaNs; the moderate values bring ordinary
    // halves and, past 65520 in magnitude, some overflow.
    for (int i = 0; i < 12; ++i) {
        floats.push_back(FloatOfBits(any(rng)));
        floats.push_back(moderate(rng));
    }
    std::vector<uint16_t> floatsAsHalves;
    // The expected halves come from the reference, not from the tools' FloatToHalf, so a
    // conversion error cannot hide on both sides.
    for (float f : floats) {
        floatsAsHalves.push_back(NearestHalf(f));
    }

    struct Case {
        const char* name;
        int major;
        std::string dict;
        bool isFloat;
        bool bigEndian;
        std::vector<int64_t> shape;
    };
    // The flags have to agree with the descr text in the same row, because the data bytes are
    // built from the flags alone. '=' means native order, so that row presumes a little-endian
    // host.
    const Case cases[] = {
        {"<f2 v1", 1, Dict("<f2", "(2, 3, 4)"), false, false, {2, 3, 4}},
        {">f2 v1", 1, Dict(">f2", "(24,)"), false, true, {24}},
        {"=f2 v2", 2, Dict("=f2", "(1, 2, 3, 4)"), false, false, {1, 2, 3, 4}},
        {"|f2 v3", 3, Dict("|f2", "(4, 6)"), false, false, {4, 6}},
        {"<f4 v1", 1, Dict("<f4", "(2, 12)"), true, false, {2, 12}},
        {">f4 v2", 2, Dict(">f4", "(1, 1, 4, 6)"), true, true, {1, 1, 4, 6}},
        {"keys reordered, double quotes, no trailing comma", 1,
            "{\"shape\": (4, 6), \"fortran_order\": False, \"descr\": \"<f4\"}", true, false, {4, 6}},
        {"old long suffix and spaces", 1, "{ 'descr' : '<f2' , 'fortran_order' : False , 'shape' : ( 3L , 8L ) }",
            false, false, {3, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = c.isFloat ? FloatBytes(floats, c.bigEndian) : HalfBytes(halves, c.bigEndian);
        const std::vector<uint8_t> bytes = NpyImage(c.major, c.dict, data);
        NpyArray array;
        std::string error;
        ASSERT_TRUE(tarvo_tools::ParseNpy(bytes.data(), bytes.size(), array, error)) << error;
        EXPECT_EQ(array.shape, c.shape);
        EXPECT_EQ(array.wasFloat32, c.isFloat);
        EXPECT_TRUE(SameHalves(array.half, c.isFloat ? floatsAsHalves : halves));
    }
}

TEST(ParseNpy, ScalarsEmptyArraysAndUnpaddedHeaders)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int64_t> shape;
        std::vector<uint16_t> half;
    };
    // A scalar's shape has no extents, and their empty product is 1, so one value follows. A zero
    // extent means no data at all. In the unpadded row just the length field tells where the dict
    // ends and the data starts.
    const Case cases[] = {
        {"scalar", NpyImage(1, Dict("<f2", "()"), HalfBytes({0x3c00}, false)), {}, {0x3c00}},
        {"empty", NpyImage(1, Dict("<f4", "(0, 5)"), {}), {0, 5}, {}},
        {"header neither padded nor ended by a newline", NpyImage(1, Dict("<f2", "(2,)"), HalfBytes({1, 2}, false), false),
            {2}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NpyArray array;
        std::string error;
        ASSERT_TRUE(tarvo_tools::ParseNpy(c.bytes.data(), c.bytes.size(), array, error)) << error;
        EXPECT_EQ(array.shape, c.shape);
        // Plain equality is enough, as no row holds a NaN.
        EXPECT_EQ(array.half, c.half);
    }
}

TEST(ParseNpy, RefusesWhatItCannotReadInOneSentence)
{
    // Eight data bytes, shared by most rows below. A row's shape either fits them, so that one
    // fault alone explains the refusal, or misses them on purpose. The float64 row would need 32
    // bytes, yet it has to be refused for its type, so the type is judged before the size.
    const std::vector<uint8_t> four = HalfBytes({1, 2, 3, 4}, false);
    std::vector<uint8_t> badMagic = NpyImage(1, Dict("<f2", "(4,)"), four);
    badMagic[1] = 'n';
    std::vector<uint8_t> version4 = NpyImage(1, Dict("<f2", "(4,)"), four);
    version4[6] = 4;
    std::vector<uint8_t> version11 = NpyImage(1, Dict("<f2", "(4,)"), four);
    version11[7] = 1;
    std::vector<uint8_t> longHeader = NpyImage(1, Dict("<f2", "(4,)"), {});
    // Bytes 8 and 9 hold the low and high half of the length, which becomes 0x7fff = 32767, far
    // more than the image holds.
    longHeader[8] = 0xff;
    longHeader[9] = 0x7f;
    std::vector<uint8_t> hugeV2Header = NpyImage(2, Dict("<f2", "(4,)"), four);
    // Version 2 keeps its length in bytes 8 to 11, so this sets the top byte and claims at least
    // 0xff000000 header bytes.
    hugeV2Header[11] = 0xff;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* fragment;
    };
    // Two rows aim at wrapped products. 4294967296 is 2^32, so two such extents already multiply
    // to 2^64, which is 0 in 64 bits. 4611686018427387904 is 2^62, and at 4 bytes per value the
    // size is again 2^64. Unchecked, either would seem to need no data; both have to be reported
    // as truncated.
    const Case cases[] = {
        {"nothing", {}, "is not a .npy file"},
        {"bad magic", badMagic, "is not a .npy file"},
        {"version 4.0", version4, "has .npy format version 4.0; only 1.0, 2.0 and 3.0 are supported"},
        {"version 1.1", version11, "format version 1.1"},
        {"no header length", {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 10}, "is truncated inside its header"},
        {"header longer than the file", longHeader, "is truncated inside its header"},
        {"4 GiB v2 header", hugeV2Header, "is truncated inside its header"},
        {"list header", NpyImage(1, "[1, 2]", four), "has a header that is not a Python dict"},
        {"float64", NpyImage(1, Dict("<f8", "(4,)"), four), "holds float64 data; only float16 and float32 are supported"},
        {"int32", NpyImage(1, Dict("<i4", "(2,)"), four), "holds int32 data"},
        {"uint8", NpyImage(1, Dict("|u1", "(8,)"), four), "holds uint8 data"},
        {"bool", NpyImage(1, Dict("|b1", "(8,)"), four), "holds boolean data"},
        {"complex", NpyImage(1, Dict("<c8", "(1,)"), four), "holds complex64 data"},
        {"odd descr", NpyImage(1, Dict("float16", "(4,)"), four), "holds data of type 'float16'"},
        {"structured", NpyImage(1, "{'descr': [('a', '<f2')], 'fortran_order': False, 'shape': (4,), }", four),
            "holds structured data"},
        {"fortran", NpyImage(1, "{'descr': '<f2', 'fortran_order': True, 'shape': (2, 2), }", four),
            "is stored in Fortran (column-major) order; only C order is supported"},
        {"fortran not a bool", NpyImage(1, "{'descr': '<f2', 'fortran_order': 0, 'shape': (4,), }", four),
            "is not a string, True, False or a tuple"},
        {"fortran a string", NpyImage(1, "{'descr': '<f2', 'fortran_order': 'no', 'shape': (4,), }", four),
            "'fortran_order' that is neither True nor False"},
        {"negative extent", NpyImage(1, Dict("<f2", "(-1, 4)"), four), "has a negative extent in its 'shape'"},
        {"shape a list", NpyImage(1, Dict("<f2", "[4]"), four), "has a 'shape' that is not a tuple of integers"},
        {"shape of text", NpyImage(1, Dict("<f2", "('4',)"), four), "has a 'shape' that is not a tuple of integers"},
        {"extent beyond int64", NpyImage(1, Dict("<f2", "(99999999999999999999,)"), four), "too large to count"},
        {"count overflows 64 bits", NpyImage(1, Dict("<f2", "(4294967296, 4294967296, 4294967296)"), four),
            "is truncated: its shape needs more data than the 8 bytes after the header"},
        {"byte size overflows", NpyImage(1, Dict("<f4", "(4611686018427387904,)"), four), "is truncated"},
        {"missing shape", NpyImage(1, "{'descr': '<f2', 'fortran_order': False}", four), "has no 'shape' in its header"},
        {"missing descr", NpyImage(1, "{'fortran_order': False, 'shape': (4,)}", four), "has no 'descr' in its header"},
        {"extra key", NpyImage(1, "{'descr': '<f2', 'fortran_order': False, 'shape': (4,), 'x': 1}", four),
            "has an unexpected key 'x' in its header"},
        {"key twice", NpyImage(1, "{'descr': '<f2', 'descr': '<f2', 'fortran_order': False, 'shape': (4,)}", four),
            "names 'descr' twice in its header"},
        {"unterminated string", NpyImage(1, "{'descr': '<f2", four), "unterminated string"},
        {"unclosed dict", NpyImage(1, "{'descr': '<f2', 'fortran_order': False, 'shape': (4,)", four),
            "missing ',' or '}'"},
        {"text after the dict", NpyImage(1, Dict("<f2", "(4,)") + " x", four), "has text after the header dict"},
        {"data short", NpyImage(1, Dict("<f2", "(5,)"), four),
            "is truncated: its shape needs 10 data bytes but 8 follow the header"},
        {"data long", NpyImage(1, Dict("<f2", "(3,)"), four), "has 2 bytes after the 6 data bytes its shape needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NpyArray array;
        std::string error;
        ASSERT_FALSE(tarvo_tools::ParseNpy(c.bytes.data(), c.bytes.size(), array, error));
        EXPECT_NE(error.find(c.fragment), std::string::npos) << "error: " << error;
        // Searching backwards from position 0 matches just at the start, so this is a prefix test.
        // ParseNpy has no path to name and uses this fixed subject instead.
        EXPECT_EQ(error.rfind("the .npy data ", 0), 0u) << "error: " << error;
        // Has to stop the test before back() is called, which is undefined on an empty string.
        ASSERT_FALSE(error.empty());
        EXPECT_EQ(error.back(), '.') << "error: " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << "error: " << error;
    }
}

// Every cut of a valid file is refused (never read past the end).
TEST(ParseNpy, EveryTruncationIsRefused)
{
    // Version 2 has the longer length field, so the cuts fall inside the magic, version, four-byte
    // length, dict, padding and float data in turn.
    const std::vector<uint8_t> whole = NpyImage(2, Dict("<f4", "(2, 3)"), FloatBytes({1, 2, 3, 4, 5, 6}, false));
    for (size_t size = 0; size < whole.size(); ++size) {
        // Each prefix gets a vector of its own, so a read past the cut leaves the vector instead
        // of finding the rest of the valid image. At size 0 the pointer may be null.
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        NpyArray array;
        std::string error;
        EXPECT_FALSE(tarvo_tools::ParseNpy(cut.data(), cut.size(), array, error)) << "size " << size;
    }
}

// ------------------------------------------------------------ writing ----

TEST(WriteNpyHalf, WritesTheDefinedLayoutAndReadsBack)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    std::mt19937 rng(11);
    std::uniform_int_distribution<uint32_t> any;
    struct Case {
        std::vector<int64_t> shape;
        const char* shapeText;
    };
    // The rows include a scalar, a one-element tuple with its comma, and zero extents in first and
    // last place. The last row multiplies to 10^15 before its final 0 brings the count to zero.
    const Case cases[] = {
        {{}, "()"}, {{7}, "(7,)"}, {{0, 3}, "(0, 3)"}, {{2, 3}, "(2, 3)"}, {{1, 3, 5, 7}, "(1, 3, 5, 7)"},
        {{2, 1, 1, 2, 3}, "(2, 1, 1, 2, 3)"}, {{1000, 1000, 1000, 1000, 1000, 0}, "(1000, 1000, 1000, 1000, 1000, 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shapeText);
        // Starting from 1 gives the empty shape one value, as a scalar needs.
        size_t count = 1;
        for (int64_t d : c.shape) {
            count *= static_cast<size_t>(d);
        }
        std::vector<uint16_t> values(count);
        for (uint16_t& v : values) {
            v = static_cast<uint16_t>(any(rng));
        }
        // The name is the same for each case, so a write has to replace the previous file
        // entirely. The (2, 1, 1, 2, 3) row writes 12 values over the 105 of the row before, and
        // the size check below would show leftover bytes.
        const std::string path = dir / "a.npy";
        std::string error;
        ASSERT_TRUE(tarvo_tools::WriteNpyHalf(path, c.shape, values.data(), values.size(), error)) << error;
        const std::vector<uint8_t> bytes = tarvo_test::ReadBytes(path);

        const std::string dict = Dict("<f2", c.shapeText);
        // Guards the reads of the length field at bytes 8 and 9.
        ASSERT_GE(bytes.size(), 10u);
        const size_t headerLength = bytes[8] | bytes[9] << 8;
        // The explicit length of 8 is needed because the text ends in a zero byte, where a plain C
        // string would stop.
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), std::string("\x93NUMPY\x01\x00", 8));
        EXPECT_EQ((10 + headerLength) % 64, 0u);
        ASSERT_EQ(bytes.size(), 10 + headerLength + 2 * count);
        const std::string header(bytes.begin() + 10, bytes.begin() + 10 + static_cast<std::ptrdiff_t>(headerLength));
        EXPECT_EQ(header.substr(0, dict.size()), dict);
        // The first character after the dict that is not a blank has to be the last of the header.
        // A newline placed early or any other stray character would give a smaller index.
        EXPECT_EQ(header.find_first_not_of(' ', dict.size()), headerLength - 1) << "blank padding, then one newline";
        EXPECT_EQ(header.back(), '\n');
        const std::vector<uint8_t> data(bytes.begin() + 10 + static_cast<std::ptrdiff_t>(headerLength), bytes.end());
        // The data has to be little-endian as '<f2' says, whatever the host's own order.
        EXPECT_EQ(data, HalfBytes(values, false));

        NpyArray back;
        ASSERT_TRUE(tarvo_tools::ReadNpyFile(path, back, error)) << error;
        EXPECT_EQ(back.shape, c.shape);
        EXPECT_FALSE(back.wasFloat32);
        // Exact equality holds even for NaNs here, because half data has to pass through
        // unconverted with its payload intact.
        EXPECT_EQ(back.half, values);
    }
}

TEST(WriteNpyHalf, RefusesACountThatIsNotTheShapeAndAnUnwritablePath)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::vector<uint16_t> values(6);
    std::string error;
    EXPECT_FALSE(tarvo_tools::WriteNpyHalf(dir / "a.npy", {2, 2}, values.data(), values.size(), error));
    EXPECT_NE(error.find("the shape (2, 2) does not hold 6 values"), std::string::npos) << error;
    // The count has to be checked before the file is opened, or a refused write would leave a file
    // behind.
    EXPECT_FALSE(tarvo_test::FileExists(dir / "a.npy"));
    // Here the count fits the shape, so the missing directory is the one reason to fail, and the
    // system's own error text has to appear in the sentence.
    EXPECT_FALSE(tarvo_tools::WriteNpyHalf(dir / "no/such/dir.npy", {6}, values.data(), values.size(), error));
    EXPECT_NE(error.find("cannot write " + (dir / "no/such/dir.npy") + ": No such file or directory"), std::string::npos)
        << error;
}

TEST(ReadNpyFile, NamesTheFileInItsSentence)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string path = dir / "input.npy";
    // Eight zero bytes are just what one float64 needs, so the type is the only thing to object
    // to.
    ASSERT_TRUE(tarvo_test::WriteBytes(path, NpyImage(1, Dict("<f8", "(1,)"), std::vector<uint8_t>(8))));
    NpyArray array;
    std::string error;
    EXPECT_FALSE(tarvo_tools::ReadNpyFile(path, array, error));
    // The whole sentence is compared: the path stands where ParseNpy alone would say "the .npy
    // data".
    EXPECT_EQ(error, path + " holds float64 data; only float16 and float32 are supported.");
    // The error string still holds the previous sentence, so this also shows that a failure
    // replaces the text rather than adding to it.
    EXPECT_FALSE(tarvo_tools::ReadNpyFile(dir / "missing.npy", array, error));
    EXPECT_EQ(error, "cannot open " + (dir / "missing.npy") + ": No such file or directory.");
}

// ------------------------------------------------------------ extents ----

TEST(ParseExtents, AcceptsPositiveExtentsAndExplainsTheRest)
{
    struct Case {
        const char* text;
        size_t count;
        std::vector<int64_t> want; // empty: refused
        const char* error;
    };
    // The count also picks the option named in the message: 4 goes with --shape and 2 with --size.
    // The limit is 2^31 - 1, so 2147483647 passes and 2147483648 does not. The 23-digit number
    // exceeds 64 bits and still has to give the limit message, so its digits must not wrap into
    // range. Leading zeros are read as decimal: 007 is 7.
    const Case cases[] = {
        {"1x3x224x224", 4, {1, 3, 224, 224}, ""},
        {"9x4", 2, {9, 4}, ""},
        {"2147483647x1", 2, {2147483647, 1}, ""},
        {"007x1x1x1", 4, {7, 1, 1, 1}, ""},
        {"1x3x0x4", 4, {}, "--shape 1x3x0x4: every extent must be a positive integer."},
        {"1x3x-4x4", 4, {}, "--shape 1x3x-4x4: every extent must be a positive integer."},
        {"1x+3x4x4", 4, {}, "--shape 1x+3x4x4: every extent must be a positive integer."},
        {"1x3xx4", 4, {}, "--shape 1x3xx4: every extent must be a positive integer."},
        {"1x3x4x", 4, {}, "--shape 1x3x4x: every extent must be a positive integer."},
        {"", 4, {}, "--shape : every extent must be a positive integer."},
        {"1x3x4.5x4", 4, {}, "--shape 1x3x4.5x4: every extent must be a positive integer."},
        {" 1x3x4x4", 4, {}, "--shape  1x3x4x4: every extent must be a positive integer."},
        {"1X3X4X4", 4, {}, "--shape 1X3X4X4: every extent must be a positive integer."},
        {"2147483648x1", 2, {}, "--size 2147483648x1: every extent must be at most 2147483647."},
        {"99999999999999999999999x1", 2, {}, "--size 99999999999999999999999x1: every extent must be at most 2147483647."},
        {"1x3x4", 4, {}, "--shape 1x3x4: give 4 extents separated by 'x' (NxCxHxW), not 3."},
        {"1x2x3x4", 2, {}, "--size 1x2x3x4: give 2 extents separated by 'x' (HxW), not 4."},
    };
    for (const Case& c : cases) {
        // No accepted extent is negative, so -1 serves as a mark that shows whether a failed parse
        // wrote to the output.
        std::vector<int64_t> got = {-1};
        std::string error;
        const bool ok = tarvo_tools::ParseExtents(c.text, c.count, got, error);
        // An empty want marks a row that has to be refused; a successful parse cannot be empty,
        // since each row asks for 2 or 4 extents.
        EXPECT_EQ(ok, !c.want.empty()) << "text '" << c.text << "': " << error;
        if (ok) {
            EXPECT_EQ(got, c.want) << "text '" << c.text << "'";
        } else {
            EXPECT_EQ(error, c.error) << "text '" << c.text << "'";
            EXPECT_EQ(got, std::vector<int64_t>{-1}) << "untouched on failure";
        }
    }
}

} // namespace
