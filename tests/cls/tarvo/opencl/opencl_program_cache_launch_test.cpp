// A program stored again after its first launch holds that launch: with a
// launch left to the queue, the store waits for it to finish first. The
// cache decides once per process, so this is a program of its own.
#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_program_cache.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"
#include "tests/cls/tarvo/util/util_test_support.h"

namespace {

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);

// The bytes of the one entry whose name starts with `prefix`.
std::vector<uint8_t> EntryBytes(const std::string& directory, const std::string& prefix)
{
    std::string path;
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) {
        return {};
    }
    for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
            path = directory + "/" + e->d_name;
        }
    }
    closedir(d);
    return path.empty() ? std::vector<uint8_t>{} : util_test::ReadAll(path);
}

bool Holds(const std::vector<uint8_t>& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST(ProgramCacheLaunch, AQueuedFirstLaunchIsStoredOnceItHasRun)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string directory = dir / "cache";
    // Read when the kernel manager is first used, below.
    ASSERT_EQ(setenv(tarvo::PROGRAM_CACHE_DIR_ENV, directory.c_str(), 1), 0);
    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    cl_kernel kernel = nullptr;
    ASSERT_EQ(kernels.GetKernel("Bilinear", kernel), vexa::SUCCESS);
    // The fake's binary lists the kernels launched so far as a counted field.
    const std::string launchedField = "9\nBilinear\n";
    EXPECT_FALSE(Holds(EntryBytes(directory, "upsample-"), launchedField)) << "stored after the build, not launched";

    tarvo::clImage in;
    tarvo::clImage out;
    ASSERT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D({4, 2}, in), vexa::SUCCESS);
    ASSERT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D({4, 2}, out), vexa::SUCCESS);
    ASSERT_TRUE(cltest::BindResizeArgs(kernel, in.mem, out.mem, 4, 2));
    FakeClSetDeferredLaunches(1);
    size_t globalWorkSize[2] = {4, 2};
    cl_event event = nullptr;
    platform::HiLogCapture capture;
    ASSERT_EQ(kernels.EnqueueKernel(kernel, globalWorkSize, &event), vexa::SUCCESS);
    EXPECT_EQ(FakeClPendingLaunches(), 0U) << "the store waited for the launch";
    EXPECT_TRUE(Holds(EntryBytes(directory, "upsample-"), launchedField)) << "the entry holds the launch";
    bool stored = false;
    for (const platform::HiLogRecord& r : capture.Take()) {
        stored = stored || r.text.find("stored in the program cache again after its first launch") != std::string::npos;
    }
    EXPECT_TRUE(stored);

    // Later launches are the queue's alone.
    cl_event second = nullptr;
    ASSERT_EQ(kernels.EnqueueKernel(kernel, globalWorkSize, &second), vexa::SUCCESS);
    EXPECT_EQ(FakeClPendingLaunches(), 1U);
    FakeClSetDeferredLaunches(0);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(second), CL_SUCCESS);
    kernels.ReleaseKernel(kernel);
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().FreeImage2D(in), vexa::SUCCESS);
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().FreeImage2D(out), vexa::SUCCESS);
    unsetenv(tarvo::PROGRAM_CACHE_DIR_ENV);
}

} // namespace
