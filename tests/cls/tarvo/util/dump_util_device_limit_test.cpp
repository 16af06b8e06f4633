// The dump's size check against the largest image the device reports. The
// context manager reads that limit once, so this process starts on a device
// that reports 4 x 4 pixels; the fake then lets bigger images exist, so that
// only the dump's own check can stop them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/util/dump_util.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/util/dump_test_support.h"
#include "tests/cls/tarvo/util/util_test_support.h"

namespace {

using util_test::Entries;
using util_test::TempDir;
using Strings = std::vector<std::string>;

class SmallDeviceEnvironment : public cltest::FakeDriverEnvironment {
protected:
    void MakeContext() override
    {
        FakeClSetImage2DMax(4, 4);
        cltest::FakeDriverEnvironment::MakeContext();
        FakeClSetImage2DMax(16384, 16384);
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SmallDeviceEnvironment);

TEST(DumpDeviceLimitTest, ImagesBeyondTheDevicesLargestByteSizeAreNotDumped)
{
    ASSERT_EQ(tarvo::OpenclContextMngr::GetInstance().GetMaxImageShape(), (std::pair<uint32_t, uint32_t>(4, 4)));
    const std::string refused =
        "W INFRA dump_util.cpp DumpOpOut::\"totalSize != 0 && totalSize <= maxSize\" \"false, return.\"";
    struct Case {
        util_test::Nchw tensor; // image ((C + 3) / 4 x W, N x H)
        const char* file;       // empty: refused
    };
    const Case cases[] = {
        {{1, 3, 4, 5}, ""},                           // 5 x 4: 160 bytes, over 4 x 4 x 8
        {{1, 4, 4, 4}, "mconv1_1_4_4_4_64_0.dump"},   // 4 x 4: exactly the limit
        {{1, 4, 8, 2}, "mconv1_1_4_8_2_64_0.dump"},   // 2 x 8: taller than the device, same bytes
        {{1, 5, 4, 3}, ""},                           // 6 x 4: 192 bytes
    };
    for (const Case& c : cases) {
        const util_test::Nchw& t = c.tensor;
        SCOPED_TRACE("tensor " + std::to_string(t.n) + "x" + std::to_string(t.c) + "x" + std::to_string(t.h) + "x" +
                     std::to_string(t.w));
        TempDir dir;
        ASSERT_TRUE(dir.Ok());
        auto op = util_test::WiredExecutor("conv1", "ResizeBilinear", {t.n, t.c, t.h, t.w}, util_test::ImageShapeOf(t));
        ASSERT_NE(op, nullptr);
        const unsigned reads = FakeClCallCount("clEnqueueReadImage");
        platform::HiLogCapture capture;
        tarvo::DumpUtil::DumpOpOut(dir.Slash(), "m", op);
        const std::string file = c.file;
        if (file.empty()) {
            EXPECT_EQ(tarvo_test::Lines(capture), Strings{refused});
            EXPECT_EQ(Entries(dir.Path()), Strings{});
            EXPECT_EQ(FakeClCallCount("clEnqueueReadImage"), reads);
        } else {
            EXPECT_EQ(tarvo_test::Lines(capture),
                Strings{"I TARVO common_util.cpp WriteToFile::\"Dump file name:" + file + "\""});
            EXPECT_EQ(Entries(dir.Path()), Strings{file});
        }
    }
}

} // namespace
