// PNG through LoadTensor/SaveTensor: images written here with libpng directly
// in the forms the reader must accept or refuse, and save/load round trips.
#include "tests/tools/common/half_reference.h"
#include "tests/tools/common/scratch_dir.h"
#include "tools/common/tensor_io.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using tarvo_test::HalfValue;
using tarvo_test::NearestHalf;
using tarvo_tools::Tensor;

// Feeds PNG files to LoadTensor and tensors to SaveTensor, and checks the resulting half values,
// shapes and error texts. RandomRaw makes a RawPng, WriteRawPng turns it into a file, and the
// reading test works out the wanted values from the same raw rows, so the loader is never checked
// against itself. The refusal test also cuts or patches the bytes of a good file, with Announcing
// and Crc32 keeping the altered chunks well formed. The saving tests send tensors through
// SaveTensor and LoadTensor and compare with SameTensor. Each test keeps its files in its own
// ScratchDir.
struct RawPng {
    uint32_t width;
    uint32_t height;
    int colorType;
    int bitDepth;
    bool interlaced;
    std::vector<uint8_t> rows; // packed rows as libpng takes them
    // Empty means that no PLTE chunk is written; the caller fills it for palette images.
    std::vector<png_color> palette;
    // Alpha of the palette entry with the same index; empty leaves out the tRNS chunk and so the
    // transparency.
    std::vector<uint8_t> paletteAlpha;
};

// Counts what is stored in a row, not what the loader returns: a palette pixel is one index here,
// though it loads as three or four channels.
int SamplesPerPixel(int colorType)
{
    switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// Bits of a row rounded up to whole bytes. Thirteen 4-bit gray pixels are 52 bits, and (52 + 7) /
// 8 gives 7 bytes, the last one half used. The cast comes first so that the product is formed in
// size_t.
size_t RowBytes(const RawPng& raw)
{
    return (static_cast<size_t>(raw.width) * SamplesPerPixel(raw.colorType) * raw.bitDepth + 7) / 8;
}

// Plain libpng, independent of the code under test; false on any libpng error.
bool WriteRawPng(const std::string& path, const RawPng* raw)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // With no handlers given, libpng reports an error by its default one, which jumps to the
    // setjmp point below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // setjmp returns 0 at first and non-zero when a later libpng call fails, so this branch cleans
    // up after both kinds of failure. The null test must stand first, since png_jmpbuf needs a
    // live struct. Nothing with a destructor may be created below this line, because the jump
    // would skip it.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, raw->width, raw->height, raw->bitDepth, raw->colorType,
        raw->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes the chunks that
    // precede the image data.
    if (!raw->palette.empty()) {
        png_set_PLTE(png, info, raw->palette.data(), static_cast<int>(raw->palette.size()));
    }
    if (!raw->paletteAlpha.empty()) {
        png_set_tRNS(png, info, raw->paletteAlpha.data(), static_cast<int>(raw->paletteAlpha.size()), nullptr);
    }
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 otherwise. The full set of rows is passed in every pass and libpng
    // picks the pixels that belong to it, so `rows` stays in plain top-to-bottom order even for an
    // interlaced file.
    const int passes = png_set_interlace_handling(png);
    const size_t rowBytes = RowBytes(*raw);
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < raw->height; ++y) {
            png_write_row(png, raw->rows.data() + y * rowBytes);
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    return std::fclose(file) == 0;
}

// The same arguments give the same bytes, so a failure can be repeated. Palette and alpha stay
// empty for the caller to fill. Unused bits at the end of a row are random too, which the reader
// has to ignore.
RawPng RandomRaw(uint32_t width, uint32_t height, int colorType, int bitDepth, bool interlaced, uint32_t seed)
{
    RawPng raw{width, height, colorType, bitDepth, interlaced, {}, {}, {}};
    std::mt19937 rng(seed);
    // RowBytes reads the width, colour type and bit depth, so the struct is initialised before its
    // rows are sized.
    raw.rows.resize(RowBytes(raw) * height);
    for (uint8_t& b : raw.rows) {
        b = static_cast<uint8_t>(rng());
    }
    return raw;
}

// CRC-32 as PNG chunks carry it (ISO 3309, bit by bit).
uint32_t Crc32(const uint8_t* data, size_t size)
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied just when a one is shifted out.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Overwrites four existing bytes, highest first: 16384 is 0x4000 and becomes 00 00 40 00. The
// vector is not grown, so at + 3 must lie inside it.
void PutBigEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}

// `png` with the IHDR's extents replaced (and its CRC made right) and, after
// the IHDR, a private ancillary chunk of `padding` zero bytes, which a
// reader skips: a small image that claims to be a huge one, in a file large
// enough that deflate could in principle expand it to that size.
std::vector<uint8_t> Announcing(std::vector<uint8_t> png, uint32_t width, uint32_t height, size_t padding)
{
    // The signature takes 8 bytes and the chunk's length and type 4 each, so the width starts at
    // 16 and the height at 20. Thirteen data bytes from 16 put the CRC at 29.
    PutBigEndian(png, 16, width);
    PutBigEndian(png, 20, height);
    // Must follow both extent writes, because the CRC covers them: 4 type bytes and 13 data bytes
    // from offset 12.
    PutBigEndian(png, 29, Crc32(png.data() + 12, 17)); // type and data of the IHDR
    // The 12 bytes around the data are length, type and CRC, 4 each.
    std::vector<uint8_t> chunk(12 + padding, 0);
    PutBigEndian(chunk, 0, static_cast<uint32_t>(padding));
    const char type[] = "prVt";
    std::copy(type, type + 4, chunk.begin() + 4);
    // The length field is not part of the CRC, so the sum starts at the type; it is stored right
    // behind the data.
    PutBigEndian(chunk, 8 + padding, Crc32(chunk.data() + 4, 4 + padding));
    // Offset 33 is the end of the IHDR, 8 signature bytes and a 25-byte chunk. The IHDR has to
    // stay the first chunk.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

// The half nearest to sample / 255, computed in double.
uint16_t Expected(unsigned sample)
{
    return NearestHalf(sample / 255.0);
}

::testing::AssertionResult SameTensor(const Tensor& got, const std::array<int64_t, 4>& shape,
    const std::vector<uint16_t>& want)
{
    if (got.shape != shape) {
        return ::testing::AssertionFailure() << "shape " << got.shape[0] << "x" << got.shape[1] << "x" << got.shape[2]
                                             << "x" << got.shape[3];
    }
    // Keeps the loop below from reading past the end of got.half.
    if (got.half.size() != want.size()) {
        return ::testing::AssertionFailure() << got.half.size() << " values, want " << want.size();
    }
    for (size_t i = 0; i < want.size(); ++i) {
        // Bit patterns are compared, not numbers: 0x8000 and 0x0000 differ although both are zero,
        // and equal NaN patterns match.
        if (got.half[i] != want[i]) {
            return ::testing::AssertionFailure() << "index " << i << ": got 0x" << std::hex << got.half[i] << ", want 0x"
                                                 << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ reading ----

TEST(LoadPng, EightBitGrayRgbRgbaPaletteAndInterlacedBecomeNchw)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    struct Case {
        const char* name;
        int colorType;
        int bitDepth;
        bool interlaced;
        int channels; // after loading
    };
    // The two palette cases differ only in `channels`; 4 is what makes the test write a tRNS
    // chunk.
    const Case cases[] = {
        {"gray", PNG_COLOR_TYPE_GRAY, 8, false, 1},
        {"rgb", PNG_COLOR_TYPE_RGB, 8, false, 3},
        {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, 4},
        {"rgb interlaced", PNG_COLOR_TYPE_RGB, 8, true, 3},
        {"gray 4-bit", PNG_COLOR_TYPE_GRAY, 4, false, 1},
        {"palette", PNG_COLOR_TYPE_PALETTE, 8, false, 3},
        {"palette with transparency", PNG_COLOR_TYPE_PALETTE, 8, false, 4},
    };
    // Unequal extents expose swapped axes. Neither is a multiple of 8, so Adam7 works on partial
    // blocks, and the odd width leaves half a byte over in the 4-bit rows.
    const uint32_t width = 13;
    const uint32_t height = 6;
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawPng raw = RandomRaw(width, height, c.colorType, c.bitDepth, c.interlaced, ++seed);
        if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
            // All 256 entries are filled because the random rows may hold any byte as an index.
            for (unsigned i = 0; i < 256; ++i) {
                raw.palette.push_back({static_cast<png_byte>(i), static_cast<png_byte>(255 - i),
                    static_cast<png_byte>(i * 7)});
            }
            if (c.channels == 4) {
                for (unsigned i = 0; i < 256; ++i) {
                    raw.paletteAlpha.push_back(static_cast<uint8_t>(i * 3));
                }
            }
        }
        const std::string path = dir / "in.png";
        ASSERT_TRUE(WriteRawPng(path, &raw));

        // Expected samples from the raw rows, by the PNG definition.
        const size_t C = static_cast<size_t>(c.channels);
        // Planes follow one another in the tensor, while the PNG rows interleave the channels.
        std::vector<uint16_t> want(C * height * width);
        for (size_t y = 0; y < height; ++y) {
            for (size_t x = 0; x < width; ++x) {
                const uint8_t* row = raw.rows.data() + y * RowBytes(raw);
                for (size_t ch = 0; ch < C; ++ch) {
                    unsigned sample = 0;
                    if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
                        const png_color& entry = raw.palette[row[x]];
                        sample = ch == 0 ? entry.red : ch == 1 ? entry.green : ch == 2 ? entry.blue : raw.paletteAlpha[row[x]];
                    } else if (c.bitDepth == 4) {
                        // The left pixel of a pair sits in the high four bits: x = 5 is the low
                        // half of byte 2.
                        const unsigned nibble = (row[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xf;
                        sample = nibble * 17; // 4-bit gray widened by bit replication
                    } else {
                        // Outside the palette cases `channels` equals the samples stored per
                        // pixel, so C is also the step from pixel to pixel.
                        sample = row[x * C + ch];
                    }
                    // Channel 2, row 1, column 3 goes to (2 * 6 + 1) * 13 + 3 = 172.
                    want[(ch * height + y) * width + x] = Expected(sample);
                }
            }
        }
        Tensor tensor;
        std::string error;
        ASSERT_TRUE(tarvo_tools::LoadTensor(path, tensor, error)) << error;
        EXPECT_TRUE(SameTensor(tensor, {1, c.channels, height, width}, want));
    }
}

// Each file is wrong in one way, and the whole message is compared where possible, so a refusal
// for another reason fails the test.
TEST(LoadPng, RefusesSixteenBitGrayAlphaTruncatedAndForeignFiles)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string rgb16 = dir / "rgb16.png";
    const RawPng raw16 = RandomRaw(5, 4, PNG_COLOR_TYPE_RGB, 16, false, 1);
    ASSERT_TRUE(WriteRawPng(rgb16, &raw16));
    const std::string grayAlpha = dir / "ga.png";
    const RawPng rawGa = RandomRaw(5, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, 2);
    ASSERT_TRUE(WriteRawPng(grayAlpha, &rawGa));
    const std::string good = dir / "good.png";
    // The 3600 random sample bytes hardly compress, so half of this file ends inside the image
    // data.
    const RawPng rawGood = RandomRaw(40, 30, PNG_COLOR_TYPE_RGB, 8, false, 3);
    ASSERT_TRUE(WriteRawPng(good, &rawGood));
    const std::vector<uint8_t> whole = tarvo_test::ReadBytes(good);
    const std::string half = dir / "half.png";
    ASSERT_TRUE(tarvo_test::WriteBytes(half, std::vector<uint8_t>(whole.begin(), whole.begin() + whole.size() / 2)));
    const std::string noEnd = dir / "noend.png";
    // An IEND chunk is 12 bytes, length, type and CRC without data. All the pixels are still
    // there, yet the file has to be refused.
    ASSERT_TRUE(tarvo_test::WriteBytes(noEnd, std::vector<uint8_t>(whole.begin(), whole.end() - 12))); // no IEND
    std::vector<uint8_t> badCrc = whole;
    // Flipping bits in the stored CRC makes it wrong whatever it was, while the extents remain
    // valid.
    badCrc[29] ^= 0xff; // the IHDR's CRC
    const std::string crc = dir / "crc.png";
    ASSERT_TRUE(tarvo_test::WriteBytes(crc, badCrc));
    const std::string text = dir / "text.png";
    ASSERT_TRUE(tarvo_test::WriteBytes(text, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // 16384 x 16384 RGB in 800 KB: 805 million samples, three times the limit,
    // refused from the header alone (decoding would first take 805 MB).
    const std::string huge = dir / "huge.png";
    // Deflate expands at most about 1032 times, so 819200 bytes could yield some 845 million,
    // above the 805 million announced. The file's size alone therefore does not disprove the
    // header.
    ASSERT_TRUE(tarvo_test::WriteBytes(huge, Announcing(whole, 16384, 16384, 800 * 1024)));
    // Just over the limit: 2^28 / 3 pixels and a row more.
    const std::string over = dir / "over.png";
    // 16384 x 5462 x 3 is 268468224, which is 32768 above 2^28; with 5461 rows it would be
    // 268419072 and fit.
    ASSERT_TRUE(tarvo_test::WriteBytes(over, Announcing(whole, 16384, 5462, 300 * 1024)));

    struct Case {
        std::string path;
        std::string error; // whole sentence, or a fragment when `prefixOnly`
        bool prefixOnly;
    };
    const Case cases[] = {
        {rgb16, rgb16 + " has 16 bits per channel; only 8-bit PNG images are supported.", false},
        {grayAlpha, grayAlpha + " is gray with alpha; only gray, RGB and RGBA PNG images are supported.", false},
        {half, half + " cannot be decoded: the file ends before the image does (truncated).", false},
        {noEnd, noEnd + " cannot be decoded: the file ends before the image does (truncated).", false},
        {crc, crc + " cannot be decoded: IHDR: CRC error", true},
        {text, text + " is not a PNG file (its signature is wrong).", false},
        {huge, huge + " is too large: its header announces more than 268435456 (2^28) samples, the most a tensor may "
                      "hold.", false},
        {over, over + " is too large: its header announces more than 268435456 (2^28) samples, the most a tensor may "
                      "hold.", false},
        {dir / "missing.png", "cannot open " + (dir / "missing.png") + ": No such file or directory.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Tensor tensor;
        std::string error;
        EXPECT_FALSE(tarvo_tools::LoadTensor(c.path, tensor, error));
        if (c.prefixOnly) {
            // Searching backwards from position 0 can match only at the start, so this is a test
            // for a prefix.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// -------------------------------------------------------- round trips ----

TEST(SavePng, ClampsScalesAndRoundsThenLoadsBack)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    std::mt19937 rng(5);
    // A third of the range lies outside 0 to 1, so both ends of the clamp are exercised.
    std::uniform_real_distribution<double> spread(-0.25, 1.25);
    struct Case {
        const char* file;
        std::array<int64_t, 4> shape;
    };
    // The upper-case extension has to be recognised as well, and the last case is the smallest
    // image.
    const Case cases[] = {
        {"gray.png", {1, 1, 7, 9}}, {"rgb.PNG", {1, 3, 4, 5}}, {"rgba.png", {1, 4, 3, 17}}, {"one.png", {1, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Tensor tensor;
        tensor.shape = c.shape;
        // N is 1 in every case and is left out of the product.
        tensor.half.resize(static_cast<size_t>(c.shape[1] * c.shape[2] * c.shape[3]));
        for (uint16_t& h : tensor.half) {
            h = NearestHalf(spread(rng));
        }
        // Every 255th step on its own, infinities and NaN.
        const uint16_t specials[] = {0x7e00, 0xfe00, 0x7c00, 0xfc00, NearestHalf(0.5 / 255), NearestHalf(1.5 / 255)};
        // The second bound matters for one.png, whose three values take only the two NaNs and plus
        // infinity.
        for (size_t i = 0; i < sizeof(specials) / sizeof(specials[0]) && i < tensor.half.size(); ++i) {
            tensor.half[i] = specials[i];
        }
        std::vector<uint16_t> want;
        for (uint16_t h : tensor.half) {
            // An exponent of all ones marks a non-finite half: NaN and minus infinity count as 0,
            // plus infinity as 1.
            double v = (h & 0x7c00) == 0x7c00 ? ((h & 0x3ff) != 0 ? 0.0 : (h & 0x8000) != 0 ? 0.0 : 1.0) : HalfValue(h);
            v = std::fmin(1.0, std::fmax(0.0, v));
            // Adding 0.5 before the floor rounds to the nearest step. The half nearest 1.5 / 255
            // lies slightly below it, about 1.49998 steps, and so becomes 1, not 2.
            want.push_back(Expected(static_cast<unsigned>(std::floor(v * 255 + 0.5))));
        }
        const std::string path = dir / c.file;
        std::string error;
        ASSERT_TRUE(tarvo_tools::SaveTensor(path, tensor, error)) << error;
        Tensor back;
        ASSERT_TRUE(tarvo_tools::LoadTensor(path, back, error)) << error;
        EXPECT_TRUE(SameTensor(back, c.shape, want));
    }
}

TEST(SaveAndLoad, NpyRoundTripAndRefusals)
{
    tarvo_test::ScratchDir dir;
    ASSERT_TRUE(dir.Ok());
    Tensor tensor;
    // Two batches and five channels are fine for .npy; the same tensor serves below as one that
    // PNG refuses.
    tensor.shape = {2, 5, 3, 1};
    for (int i = 0; i < 30; ++i) {
        // Thirty distinct finite halves, 0x3c00 to 0x4031, so any change of order shows.
        tensor.half.push_back(static_cast<uint16_t>(0x3c00 + 37 * i));
    }
    std::string error;
    ASSERT_TRUE(tarvo_tools::SaveTensor(dir / "t.NPY", tensor, error)) << error;
    Tensor back;
    ASSERT_TRUE(tarvo_tools::LoadTensor(dir / "t.NPY", back, error)) << error;
    EXPECT_TRUE(SameTensor(back, tensor.shape, tensor.half));

    const uint16_t two[] = {1, 2};
    ASSERT_TRUE(tarvo_tools::WriteNpyHalf(dir / "flat.npy", {2}, two, 2, error)) << error;
    Tensor oneChannel = tensor;
    // The new shape still needs 30 values, so the channel count is the only ground for refusal.
    oneChannel.shape = {1, 2, 3, 5};
    Tensor wrongCount = tensor;
    wrongCount.half.pop_back();
    struct Case {
        const char* name;
        bool save;
        std::string path;
        // Null for the loading cases; it is dereferenced only when `save` is true.
        const Tensor* tensor;
        std::string error;
    };
    const Case cases[] = {
        {"load unknown extension", false, dir / "t.jpg", nullptr,
            dir / "t.jpg" + " has neither the extension .npy nor .png, so its format is unknown."},
        {"save without extension", true, dir / "t", &tensor,
            dir / "t" + " has neither the extension .npy nor .png, so its format is unknown."},
        {"load 1-D", false, dir / "flat.npy", nullptr,
            dir / "flat.npy" + " holds a 1-D array; a 4-D array in NCHW order is needed."},
        {"save png of two batches", true, dir / "t.png", &tensor,
            "cannot save " + (dir / "t.png") + " as PNG: it needs N = 1, C of 1, 3 or 4 and a non-empty image, not 2x5x3x1."},
        {"save png of two channels", true, dir / "t.png", &oneChannel,
            "cannot save " + (dir / "t.png") + " as PNG: it needs N = 1, C of 1, 3 or 4 and a non-empty image, not 1x2x3x5."},
        {"save short tensor", true, dir / "u.npy", &wrongCount,
            "cannot save " + (dir / "u.npy") + ": the shape 2x5x3x1 needs 30 values but the tensor holds 29."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensor loaded;
        // `error` carries over from case to case, and since the wanted texts all differ, each
        // refusal has to set it anew.
        const bool ok = c.save ? tarvo_tools::SaveTensor(c.path, *c.tensor, error)
                               : tarvo_tools::LoadTensor(c.path, loaded, error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        if (c.save) {
            // A refused save must leave no file behind, not even an empty one.
            EXPECT_FALSE(tarvo_test::FileExists(c.path));
        }
    }
}

} // namespace
