// A device whose largest image is 65536 x 65536: its byte limit does not fit
// 32 bits, which must not turn into a limit of 0 that refuses every dump.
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

// Registers a fake driver with an oversized image limit before the tests run, then dumps one small
// operator output and checks both the log and the directory.
class WideDeviceEnvironment : public cltest::FakeDriverEnvironment {
protected:
    void MakeContext() override
    {
        // Set before the base class makes the context, so the context is created on the wide
        // device. 65536 x 65536 is 2^32, which a 32-bit product wraps to 0.
        FakeClSetImage2DMax(65536, 65536);
        cltest::FakeDriverEnvironment::MakeContext();
    }
};
// GoogleTest owns and deletes the environment.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new WideDeviceEnvironment);

TEST(DumpWideDeviceTest, ALimitBeyondThirtyTwoBitsStillLetsImagesThrough)
{
    // Without this check, the test could pass on an ordinary limit and prove nothing.
    ASSERT_EQ(tarvo::OpenclContextMngr::GetInstance().GetMaxImageShape(),
        (std::pair<uint32_t, uint32_t>(65536, 65536)));
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const util_test::Nchw t{1, 3, 4, 5};
    auto op = util_test::WiredExecutor("conv1", "ResizeBilinear", {t.n, t.c, t.h, t.w}, util_test::ImageShapeOf(t));
    ASSERT_NE(op, nullptr);
    platform::HiLogCapture capture;
    tarvo::DumpUtil::DumpOpOut(dir.Slash(), "m", op);
    // The 60 in the name equals 1 x 3 x 4 x 5.
    EXPECT_EQ(tarvo_test::Lines(capture),
        std::vector<std::string>{"I TARVO common_util.cpp WriteToFile::\"Dump file name:mconv1_1_3_4_5_60_0.dump\""});
    EXPECT_EQ(util_test::Entries(dir.Path()), std::vector<std::string>{"mconv1_1_3_4_5_60_0.dump"});
}

} // namespace
