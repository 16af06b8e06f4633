// A driver that lacks clReleaseDevice, clGetEventProfilingInfo,
// clEnqueueReadImage, clGetProgramBuildInfo and clReleaseProgram: a missing
// entry point is never called (that would crash), and the caller's own
// failure path follows.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "fake_cl_control.h"
#include "tests/cls/tarvo/opencl/fake_exit_check.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"

namespace {

using cltest::CheckFailed;
using tarvo::OpenclContextMngr;
using tarvo::OpenclKernelMngr;
using tarvo::OpenclMemoryMngr;

class PartialDriverEnvironment : public ::testing::Environment {
public:
    // Exit handlers and destructors of static objects run in reverse order of registration, so the
    // check is installed before the context manager is first created. The fake is reset before
    // that too, so the reset cannot wipe what creating the context records.
    void SetUp() override
    {
        cltest::ExitExpectations atExit;
        atExit.liveDevices = 1; // without clReleaseDevice the device cannot be given back
        atExit.liveUnbuiltPrograms = 1; // nor, without clReleaseProgram, the program whose build failed
        cltest::InstallExitCheck(atExit);
        FakeClReset();
        (void)OpenclContextMngr::GetInstance();
    }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PartialDriverEnvironment);

// Everything the failing calls need is first made successfully, so each FAILURE in the table can
// be put down to the one absent entry point.
TEST(PartialDriverTest, MissingEntryPointsFailTheirCallers)
{
    ASSERT_NE(OpenclContextMngr::GetInstance().GetCommandQueue(), nullptr) << "the rest of the driver works";
    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();

    tarvo::clImage image;
    ASSERT_EQ(mem.AllocImage2D({8, 2}, image), vexa::SUCCESS);
    // Four half components of two bytes make 8 bytes a pixel, so 8 by 2 pixels need 128 bytes.
    unsigned char pixels[8 * 2 * 8] = {0};

    cl_kernel kernel = nullptr;
    ASSERT_EQ(kernels.GetKernel("Bilinear", kernel), vexa::SUCCESS);
    tarvo::clImage out;
    ASSERT_EQ(mem.AllocImage2D({8, 2}, out), vexa::SUCCESS);
    ASSERT_TRUE(cltest::BindResizeArgs(kernel, image.mem, out.mem, 8, 2));
    size_t globalWorkSize[2] = {8, 2};
    cl_event event = nullptr;
    // The launch has to succeed, because the profiling row needs a real event to ask about.
    ASSERT_EQ(kernels.RunKernel(kernel, globalWorkSize, &event), vexa::SUCCESS);
    // Distinct marker values, compared again after the loop: a failed profiling query must leave
    // both outputs as they were.
    unsigned long start = 11;
    unsigned long end = 12;

    struct Case {
        const char* entryPoint;
        std::function<uint32_t()> call;
        cltest::Expected callerMessage;
    };
    // The lambdas capture by reference and run only in the loop below, so building the table calls
    // nothing.
    const Case cases[] = {
        {"clEnqueueReadImage", [&] { return mem.ReadImage2D(image, pixels, sizeof(pixels)); },
            CheckFailed(cltest::MEMORY, "ReadImage2D", "err == CL_SUCCESS")},
        {"clGetEventProfilingInfo", [&] { return kernels.GetEventProfilingInfo(event, start, end); },
            CheckFailed(cltest::KERNEL, "GetEventProfilingInfo", "ret == CL_SUCCESS")},
        {"clGetProgramBuildInfo",
            [&] {
                // The build log is asked for only when a build fails, so a failure is forced. The
                // kernel must come from a program not built yet: Bilinear's is already there and
                // would not be built again.
                FakeClSetBuildFailure(1, "unreadable");
                cl_kernel failed = nullptr;
                const uint32_t status = kernels.GetKernel("NCHWBufferToImage", failed);
                // Switched off at once so that the forced failure stays within this row.
                FakeClSetBuildFailure(0, nullptr);
                return status;
            },
            CheckFailed(cltest::KERNEL, "BuildProgram", "ret == CL_SUCCESS")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        platform::HiLogCapture capture;
        EXPECT_EQ(c.call(), vexa::FAILURE);
        auto records = capture.Take();
        // Two messages are expected for each row: one naming the absent entry point, and the
        // caller's own about the failed status.
        EXPECT_TRUE(cltest::LoggedOnce(records, cltest::MissingEntryPoint(c.entryPoint)));
        EXPECT_TRUE(cltest::LoggedOnce(records, c.callerMessage));
        for (const auto& record : records) {
            // This matters for the build row: as the log text could not be fetched, no line may
            // claim to show one.
            EXPECT_EQ(record.text.find("build log"), std::string::npos) << record.text;
        }
    }
    EXPECT_EQ(start, 11UL);
    EXPECT_EQ(end, 12UL);

    // The event from RunKernel belongs to the caller, and this entry point is present. Releasing
    // it, the kernel and both images leaves only the device and the unbuilt program that the exit
    // check allows for.
    EXPECT_EQ(tarvo::CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event), CL_SUCCESS);
    kernels.ReleaseKernel(kernel);
    EXPECT_EQ(mem.FreeImage2D(image), vexa::SUCCESS);
    EXPECT_EQ(mem.FreeImage2D(out), vexa::SUCCESS);
}

} // namespace
