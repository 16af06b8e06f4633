// Shape from a dump's file name, and the texel layout of a dump.
#include "tools/tarvo_dump/dump_format.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks two halves of reading a dump: getting a 4-D shape out of the file name, and putting the
// image's texels back into NCHW order. The name test runs a table of names and compares the shape
// or the reason for refusal. The layout test fills a random tensor, lays it out as texels by the
// definition, and expects DumpTexelsToNchw to return the same values.
TEST(DumpShapeFromName, ReadsFromTheRightAndSaysWhenItCannot)
{
    struct Case {
        const char* name;
        std::array<int64_t, 4> want; // zeros: refused
        const char* why;
    };
    // The element count settles where the dimensions begin. In m7_7_7_7_7_2401_0 four sevens
    // multiply to 2401, so the first 7 belongs to the name. In mnode_-1_-1_3_4_12_0 both 3x4 and
    // -1x-1x3x4 give 12, so the name is refused as ambiguous.
    const Case cases[] = {
        {"mconv1_1_3_4_5_60_0.dump", {1, 3, 4, 5}, ""},
        {"/data/local/tmp/dump/mconv1_1_3_4_5_60_0.dump", {1, 3, 4, 5}, ""},
        {"tarvo_runtransdata_0_1_3_5_7_105_0.dump", {1, 3, 5, 7}, ""},
        {"modeltransdata_1_1_3_5_7_105_0.dump", {1, 3, 5, 7}, ""}, // "_1" of the node reads the same tensor
        {"m_2_resize_3_2_5_3_3_90_0.dump", {2, 5, 3, 3}, ""},
        {"a_bx_y_2_5_9_9_810_0.dump", {2, 5, 9, 9}, ""},
        {"m7_7_7_7_7_2401_0.dump", {7, 7, 7, 7}, ""},
        {"net_node9_16_4_8_512_3.dump", {1, 16, 4, 8}, ""},  // three dimensions get a leading 1
        {"net_node_1_1_1_2_3_4_24_0.dump", {1, 2, 3, 4}, ""}, // extra leading 1s drop
        {"mconv1_1_3_4_5_61_0.dump", {}, "no run of dimensions before the element count 61 multiplies to it"},
        {"mnode_2_1_2_3_4_12_0.dump", {1, 1, 3, 4}, ""}, // only the 2-D reading 3x4 gives the count
        {"mnode_2_0_3_4_0_0.dump", {}, "it reads as more than one shape (1x0x3x4 or 2x0x3x4)"},
        {"mnode_-1_-1_3_4_12_0.dump", {}, "it reads as more than one shape (-1x-1x3x4 or 1x1x3x4)"},
        {"mnode_-1_3_4_5_-60_0.dump", {}, "it gives the shape -1x3x4x5, which has an extent that is not positive"},
        {"mconv1_1_3_4_5_60_0.bin", {}, "it does not end in .dump"},
        {"mconv1_1_3_4_5_60_10.dump", {}, "it is not <model><node>_<dims>_<count>_<index>.dump"},
        {"mconv1_1_3_4_5_sixty_0.dump", {}, "it is not <model><node>_<dims>_<count>_<index>.dump"},
        {"model_60_0.dump", {}, "it is not <model><node>_<dims>_<count>_<index>.dump"},
        {"mconv_x_60_0.dump", {}, "it is not <model><node>_<dims>_<count>_<index>.dump"},
        {".dump", {}, "it does not end in .dump"},
    };
    for (const Case& c : cases) {
        // No case wants -7, so a success that leaves the shape unset is caught.
        std::array<int64_t, 4> got = {-7, -7, -7, -7};
        std::string why;
        const bool ok = tarvo_tools::DumpShapeFromName(c.name, got, why);
        // Refused cases leave `want` at zeros, while every accepted shape starts with at least 1.
        const bool wantOk = c.want[0] != 0;
        EXPECT_EQ(ok, wantOk) << c.name << ": " << why;
        if (ok && wantOk) {
            EXPECT_EQ(got, c.want) << c.name;
        }
        if (!ok && c.why[0] != '\0') {
            // Only the start of the reason is compared, so the message may go on after it.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.name << ": " << why;
        }
    }
}

// Image extents and texel order, from the layout's definition: texel (x, y)
// component k holds batch y / H, row y % H, column x % W, channel
// 4 (x / W) + k. Built texel by texel here; the decoder walks the tensor.
TEST(DumpTexelsToNchw, InvertsTheImageLayout)
{
    // Channel counts of 1, 2, 3, 5 and 9 leave the last group of four partly filled; 4 and 8 fill
    // it exactly. Several batches check the stacking by height.
    const std::array<int64_t, 4> shapes[] = {
        {1, 3, 5, 7}, {2, 5, 3, 2}, {1, 4, 2, 3}, {1, 1, 1, 1}, {3, 9, 2, 5}, {1, 8, 4, 1}, {2, 2, 1, 6},
    };
    std::mt19937 rng(31);
    for (const auto& s : shapes) {
        SCOPED_TRACE(tarvo_tools::ShapeText(s));
        const int64_t N = s[0], C = s[1], H = s[2], W = s[3];
        uint64_t width = 0;
        uint64_t height = 0;
        ASSERT_TRUE(tarvo_tools::DumpImageExtents(s, width, height));
        // Four channels share a texel, so the groups are rounded up: C = 9 and W = 5 give 3 * 5 =
        // 15 texels across.
        ASSERT_EQ(width, static_cast<uint64_t>((C + 3) / 4 * W));
        ASSERT_EQ(height, static_cast<uint64_t>(N * H));
        std::vector<uint16_t> tensor(static_cast<size_t>(N * C * H * W));
        for (uint16_t& v : tensor) {
            v = static_cast<uint16_t>(rng());
        }
        std::vector<uint16_t> texels(width * height * 4);
        for (uint64_t y = 0; y < height; ++y) {
            for (uint64_t x = 0; x < width; ++x) {
                for (int64_t k = 0; k < 4; ++k) {
                    // For shape 2x5x3x2, texel (3, 4) has n = 1, h = 1 and w = 1. Component 0 is
                    // channel 4, tensor index ((1 * 5 + 4) * 3 + 1) * 2 + 1 = 57; component 1
                    // would be channel 5, which does not exist.
                    const int64_t n = static_cast<int64_t>(y) / H, h = static_cast<int64_t>(y) % H;
                    const int64_t c = 4 * (static_cast<int64_t>(x) / W) + k, w = static_cast<int64_t>(x) % W;
                    // Components beyond the last channel get a non-zero marker, so a decoder that
                    // copies padding into the tensor is likely to be noticed.
                    texels[(y * width + x) * 4 + static_cast<uint64_t>(k)] =
                        c < C ? tensor[static_cast<size_t>(((n * C + c) * H + h) * W + w)] : uint16_t(0xdead);
                }
            }
        }
        const std::vector<uint16_t> got = tarvo_tools::DumpTexelsToNchw(s, texels);
        ASSERT_EQ(got.size(), tensor.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], tensor[i]) << "index " << i;
        }
    }
    uint64_t width = 0;
    uint64_t height = 0;
    // An empty extent is refused.
    EXPECT_FALSE(tarvo_tools::DumpImageExtents({1, 0, 2, 2}, width, height));
    // Here the height N x H would be 2^31, one more than a signed 32-bit integer holds, and is
    // refused.
    EXPECT_FALSE(tarvo_tools::DumpImageExtents({1, 3, 2147483648, 2}, width, height));
}

} // namespace
