// Op output dumps of real executors on the default fake driver: file names,
// file contents against the tensor placed in the image, and the cases that
// write nothing.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/util/dump_util.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/util/dump_test_support.h"
#include "tests/cls/tarvo/util/util_test_support.h"

namespace {

using tarvo::DumpUtil;
using tarvo_test::Lines;
using util_test::Entries;
using util_test::Nchw;
using util_test::RandomBytes;
using util_test::RandomValues;
using util_test::ReadAll;
using util_test::SameElements;
using util_test::TempDir;
using Strings = std::vector<std::string>;

// Every kernel, image, buffer and event the executors made is gone at exit.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);

// Checks the names and contents of op output dumps from end to end. WiredExecutor supplies a real
// executor with its image, FillOutput puts known bytes into that image, DumpOpOut writes into a
// fresh TempDir, and the log, the directory listing and the file are compared with what is
// expected. The image has to be filled before the dump, and a capture starts only after the setup,
// so that it holds the dump's own lines. The name test stops short of all this and needs only an
// op description.
std::string NameLogged(const std::string& name)
{
    return "I TARVO common_util.cpp WriteToFile::\"Dump file name:" + name + "\"";
}

TEST(DumpFileNameTest, ModelNodeShapeCountAndIndex)
{
    struct Case {
        const char* model;
        const char* node;
        std::vector<std::vector<int64_t>> outputs;
        uint32_t index;
        const char* want;
    };
    // A name is model and node without a separator, then the dimensions, their product and the
    // output index: "m", "conv1" and {1, 3, 4, 5} give 60 and index 0. Dots and slashes become
    // underscores. An empty shape has no dimensions and the product 1. Negative dimensions are
    // multiplied as they are, so 1 * -1 * 4 * 5 is -20 and -1 * -3 is 3. Index 1 takes the second
    // output, {2, 2}, with product 4.
    const Case cases[] = {
        {"m", "conv1", {{1, 3, 4, 5}}, 0, "mconv1_1_3_4_5_60_0.dump"},
        {"a.b", "x/y", {{1, 3, 4, 5}}, 0, "a_bx_y_1_3_4_5_60_0.dump"},
        {"m", "conv1", {{}}, 0, "mconv1_1_0.dump"},
        {"m", "conv1", {{1, -1, 4, 5}}, 0, "mconv1_1_-1_4_5_-20_0.dump"},
        {"m", "conv1", {{-1, -3}}, 0, "mconv1_-1_-3_3_0.dump"},
        {"m.v2/", "a/b.c", {{2}}, 0, "m_v2_a_b_c_2_2_0.dump"},
        {"m", "two", {{1, 3, 4, 5}, {2, 2}}, 1, "mtwo_2_2_4_1.dump"},
    };
    for (const Case& c : cases) {
        auto desc = std::make_shared<zu::OpDesc>(c.node, "ResizeBilinear");
        for (const auto& dims : c.outputs) {
            desc->AddOutputDesc(util_test::HalfDesc(dims));
        }
        // Neither Init nor an image is needed here, as the name is derived from the description
        // alone.
        auto op = tarvo::OpExecuteFactory::GetInstance().CreateOp(desc);
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(DumpUtil::DumpFileName(c.model, *op->OpDesc(), c.index), c.want)
            << "model " << c.model << ", node " << c.node << ", index " << c.index;
    }
}

TEST(DumpOpOutTest, WritesTheOutputImageTexelForTexel)
{
    struct Case {
        const char* model;
        const char* node;
        Nchw tensor;
        const char* file;
        size_t bytes; // width x height x 8
    };
    // The byte count follows the image, not the tensor. {2, 6, 3, 4} needs (6 + 3) / 4 = 2 blocks
    // of width 4 and 2 * 3 rows, so 8 x 6 texels or 384 bytes, while its 144 values take 288. With
    // 8 channels, {1, 8, 2, 3} has no padding and both are 96.
    const Case cases[] = {
        {"m", "conv1", {1, 3, 4, 5}, "mconv1_1_3_4_5_60_0.dump", 160},
        {"a.b", "x/y", {1, 3, 4, 5}, "a_bx_y_1_3_4_5_60_0.dump", 160},
        {"m", "conv1", {2, 6, 3, 4}, "mconv1_2_6_3_4_144_0.dump", 8 * 6 * 8},
        {"m", "up", {1, 8, 2, 3}, "mup_1_8_2_3_48_0.dump", 6 * 2 * 8},
        {"net", "r", {3, 1, 1, 2}, "netr_3_1_1_2_6_0.dump", 2 * 3 * 8},
    };
    uint32_t seed = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + c.node);
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        const Nchw& t = c.tensor;
        const std::vector<unsigned int> shape = util_test::ImageShapeOf(t);
        auto op = util_test::WiredExecutor(c.node, "ResizeBilinear", {t.n, t.c, t.h, t.w}, shape);
        ASSERT_NE(op, nullptr);

        // Padding channels hold noise too: the dump copies the image, not the tensor.
        std::vector<uint8_t> image = RandomBytes(c.bytes, ++seed);
        const std::vector<uint16_t> tensor =
            RandomValues<uint16_t>(static_cast<size_t>(t.n * t.c * t.h * t.w), ++seed);
        // Has to follow the random fill: it overwrites only the channels that belong to the tensor
        // and leaves the noise in the padding.
        util_test::EncodeNchw(t, tensor, image);
        ASSERT_TRUE(util_test::FillOutput(*op, image));

        platform::HiLogCapture capture;
        DumpUtil::DumpOpOut(dir.Slash(), c.model, op);
        EXPECT_EQ(Lines(capture), Strings{NameLogged(c.file)});
        EXPECT_EQ(Entries(dir.Path()), Strings{c.file});
        const std::vector<uint8_t> written = ReadAll(dir / c.file);
        // Stops the test on a wrong size, because DecodeNchw computes its offsets from the shape
        // and does not check them against the buffer.
        ASSERT_EQ(written.size(), c.bytes);
        EXPECT_TRUE(SameElements(written, image));

        size_t assigned = 0;
        // Decoding walks the texels whereas encoding walked the tensor, so the two do not share
        // one index calculation. The count shows that every element was supplied and none merely
        // kept its initial 0.
        const std::vector<uint16_t> decoded = util_test::DecodeNchw(t, written, assigned);
        EXPECT_EQ(assigned, tensor.size());
        EXPECT_TRUE(SameElements(decoded, tensor));
    }
}

TEST(DumpOpOutTest, ALaterRunReplacesTheFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    // {5, 4} is the image of this tensor: 3 channels fit one block of width 5, with 4 rows, hence
    // the 160 bytes used below.
    auto op = util_test::WiredExecutor("conv1", "ResizeBilinear", {1, 3, 4, 5}, {5, 4});
    ASSERT_NE(op, nullptr);
    for (uint32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The seed changes with the run, so a file left over from run 0 cannot pass for that of
        // run 1.
        const std::vector<uint8_t> image = RandomBytes(160, 200 + run);
        ASSERT_TRUE(util_test::FillOutput(*op, image));
        DumpUtil::DumpOpOut(dir.Slash(), "m", op);
        EXPECT_EQ(Entries(dir.Path()), Strings{"mconv1_1_3_4_5_60_0.dump"});
        EXPECT_TRUE(SameElements(ReadAll(dir / "mconv1_1_3_4_5_60_0.dump"), image));
    }
}

TEST(DumpOpOutTest, ExecutorWithoutOutputImagesWritesAndLogsNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    auto op = util_test::WiredExecutor("to_host", "Image2Buffer", {1, 3, 4, 5}, {5, 4});
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(op->GetOutputs().empty());
    // Taken after the wiring, so the comparison at the end covers the dump alone.
    const unsigned reads = FakeClCallCount("clEnqueueReadImage");
    platform::HiLogCapture capture;
    DumpUtil::DumpOpOut(dir.Slash(), "m", op);
    EXPECT_EQ(Lines(capture), Strings{});
    EXPECT_EQ(Entries(dir.Path()), Strings{});
    EXPECT_EQ(FakeClCallCount("clEnqueueReadImage"), reads);
}

TEST(DumpOpOutTest, FailedReadBackWritesNoFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    auto op = util_test::WiredExecutor("conv1", "ResizeBilinear", {1, 3, 4, 5}, {5, 4});
    ASSERT_NE(op, nullptr);
    ASSERT_TRUE(util_test::FillOutput(*op, RandomBytes(160, 300)));
    // Set after the image is filled and directly before the dump, so that the dump's read is the
    // one to fail.
    FakeClFailCall("clEnqueueReadImage", 1, CL_OUT_OF_RESOURCES);
    platform::HiLogCapture capture;
    DumpUtil::DumpOpOut(dir.Slash(), "m", op);
    // The read's error is the only line. No file name is logged, so the dump gave up before it
    // reached WriteToFile.
    EXPECT_EQ(Lines(capture),
        Strings{"E INFRA opencl_memory_mngr.cpp ReadImage2D::\"err == CL_SUCCESS\" \"false, return FAIL.\""});
    EXPECT_EQ(Entries(dir.Path()), Strings{});
}

TEST(DumpOpOutTest, MissingDumpDirectoryWritesNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.Ok());
    auto op = util_test::WiredExecutor("conv1", "ResizeBilinear", {1, 3, 4, 5}, {5, 4});
    ASSERT_NE(op, nullptr);
    platform::HiLogCapture capture;
    DumpUtil::DumpOpOut(dir / "missing/", "m", op);
    // Unlike after a failed read, the name is logged here: the image was read, and only the writer
    // found no directory. It does not create one either, as the empty listing shows.
    EXPECT_EQ(Lines(capture), (Strings{NameLogged("mconv1_1_3_4_5_60_0.dump"),
                                  "E TARVO common_util.cpp WriteToFile::\"realpath failed !!! \""}));
    EXPECT_EQ(Entries(dir.Path()), Strings{});
}

} // namespace
