// The kernel manager with and without the persistent program cache, one
// process per configuration: the cache decides once per process.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_program_cache.h"
#include "fake_cl_control.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"
#include "tests/cls/tarvo/opencl/program_cache_test_util.h"
#include "tests/cls/tarvo/util/util_test_support.h"
#include "tests/tools/tool_process.h"

namespace {

using tarvo::OpenclKernelMngr;
using tarvo::OpenclMemoryMngr;

constexpr const char* CACHE = "opencl_program_cache.cpp";
constexpr const char* KERNEL = "opencl_kernel_mngr.cpp";
constexpr int INFO = 4;
constexpr const char* CHILD_MODE_ENV = "CACHE_ROAD_CHILD_MODE";

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);

// One kernel object per name, each asserted.
void AcquireKernels(std::initializer_list<const char*> names, std::vector<cl_kernel>& made)
{
    for (const char* name : names) {
        cl_kernel kernel = nullptr;
        ASSERT_EQ(OpenclKernelMngr::GetInstance().GetKernel(name, kernel), vexa::SUCCESS) << name;
        made.push_back(kernel);
    }
}

// One launch of a resize kernel on two small images, its times read.
void LaunchResizeOnce(cl_kernel& kernel)
{
    tarvo::clImage in;
    tarvo::clImage out;
    ASSERT_EQ(OpenclMemoryMngr::GetInstance().AllocImage2D({4, 2}, in), vexa::SUCCESS);
    ASSERT_EQ(OpenclMemoryMngr::GetInstance().AllocImage2D({4, 2}, out), vexa::SUCCESS);
    ASSERT_TRUE(cltest::BindResizeArgs(kernel, in.mem, out.mem, 4, 2));
    size_t globalWorkSize[2] = {4, 2};
    cl_event event = nullptr;
    ASSERT_EQ(OpenclKernelMngr::GetInstance().RunKernel(kernel, globalWorkSize, &event), vexa::SUCCESS);
    unsigned long start = 0;
    unsigned long end = 0;
    EXPECT_EQ(OpenclKernelMngr::GetInstance().GetEventProfilingInfo(event, start, end), vexa::SUCCESS);
    EXPECT_EQ(clReleaseEvent(event), CL_SUCCESS);
    EXPECT_EQ(OpenclMemoryMngr::GetInstance().FreeImage2D(in), vexa::SUCCESS);
    EXPECT_EQ(OpenclMemoryMngr::GetInstance().FreeImage2D(out), vexa::SUCCESS);
}

void ReleaseKernels(std::vector<cl_kernel>& made)
{
    for (cl_kernel& kernel : made) {
        OpenclKernelMngr::GetInstance().ReleaseKernel(kernel);
    }
}

// Every kernel once, a failed build and its retry, one launch: what the
// kernel manager does in a process's first graph.
void AcquireLaunchRelease()
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    std::vector<cl_kernel> made;
    ASSERT_NO_FATAL_FAILURE(AcquireKernels({"Bilinear", "BilinearAlignCorners", "NCHWBufferToImage"}, made));
    FakeClSetBuildFailure(1, "error: no half");
    cl_kernel failed = nullptr;
    EXPECT_EQ(kernels.GetKernel("ImageToNCHWBuffer", failed), vexa::FAILURE);
    FakeClSetBuildFailure(0, nullptr);
    ASSERT_NO_FATAL_FAILURE(AcquireKernels({"ImageToNCHWBuffer"}, made));
    ASSERT_NO_FATAL_FAILURE(LaunchResizeOnce(made[0]));
    ReleaseKernels(made);
}

// No setting: the driver sees the calls it always saw, one by one; the only
// addition of the last change is the release of the failed build's program.
TEST(CacheRoad, OffCallsAsAlways)
{
    ASSERT_EQ(std::getenv(tarvo::PROGRAM_CACHE_DIR_ENV), nullptr);
    FakeClRecordCalls(1);
    AcquireLaunchRelease();
    FakeClRecordCalls(0);
    const std::vector<std::string> want = {
        "clCreateProgramWithSource", "clBuildProgram", "clCreateKernel", // upsample, Bilinear
        "clCreateKernel",                                                  // BilinearAlignCorners
        "clCreateProgramWithSource", "clBuildProgram", "clCreateKernel", // buffer2image
        "clCreateProgramWithSource", "clBuildProgram", "clGetProgramBuildInfo", "clGetProgramBuildInfo",
        "clReleaseProgram", // the failed image2buffer build
        "clCreateProgramWithSource", "clBuildProgram", "clCreateKernel", // and its retry
        "clCreateImage", "clCreateImage",
        "clSetKernelArg", "clSetKernelArg", "clSetKernelArg", "clSetKernelArg", "clSetKernelArg",
        "clSetKernelArg", "clSetKernelArg", "clSetKernelArg", "clSetKernelArg", "clSetKernelArg",
        "clEnqueueNDRangeKernel", "clWaitForEvents", "clGetEventProfilingInfo", "clGetEventProfilingInfo",
        "clReleaseEvent", "clReleaseMemObject", "clReleaseMemObject",
        "clReleaseKernel", "clReleaseKernel", "clReleaseKernel", "clReleaseKernel",
    };
    EXPECT_EQ(cltest::RecordedCalls(), want);
}

// A driver without clGetProgramInfo or clCreateProgramWithBinary: one info
// message, then everything as without the cache.
TEST(CacheRoad, WithoutBinaryEntryPointsTheCacheIsOff)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    setenv(tarvo::PROGRAM_CACHE_DIR_ENV, dir.Path().c_str(), 1);
    const char* missing = std::getenv("FAKE_OPENCL_MISSING");
    ASSERT_NE(missing, nullptr);
    platform::HiLogCapture capture;
    cl_kernel kernel = nullptr;
    ASSERT_EQ(OpenclKernelMngr::GetInstance().GetKernel("NCHWBufferToImage", kernel), vexa::SUCCESS);
    const auto records = capture.Take();
    EXPECT_TRUE(cltest::LoggedOnce(records,
        {INFO, "TARVO", CACHE, "Enabled", std::string("\"program cache off: the driver has no ") + missing + "\""}));
    EXPECT_EQ(cltest::Count(records, {INFO, "TARVO", CACHE, "Enabled", "\"program cache in " + dir.Path() + "\""}),
        0U);
    for (const auto& record : records) {
        EXPECT_EQ(record.text.find("LogMissingOpenclEntryPoint"), std::string::npos) << "never called";
    }
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), 1U);
    EXPECT_TRUE(util_test::Exists(dir.Path()));
    OpenclKernelMngr::GetInstance().ReleaseKernel(kernel);
    unsetenv(tarvo::PROGRAM_CACHE_DIR_ENV);
}

// ---- two processes sharing one cache directory ----

struct Lines {
    unsigned stored = 0;
    unsigned loaded = 0;
    unsigned storedAfterLaunch = 0;
    unsigned refused = 0;
};

Lines CountCacheLines(const std::vector<platform::HiLogRecord>& records)
{
    Lines lines;
    for (const auto& r : records) {
        lines.stored += r.text.find("built from source and stored in the program cache") != std::string::npos;
        lines.loaded += r.text.find("loaded from the program cache") != std::string::npos;
        lines.storedAfterLaunch += r.text.find("again after its first launch") != std::string::npos;
        lines.refused += r.level == cltest::WARN && r.text.find("refused") != std::string::npos;
    }
    return lines;
}

// Run by the test below, in a process of its own.
TEST(CacheRoadChild, AcquireEveryProgram)
{
    const char* mode = std::getenv(CHILD_MODE_ENV);
    if (mode == nullptr) {
        GTEST_SKIP() << "run by CacheRoad.SecondProcessLoadsEveryProgram";
    }
    platform::HiLogCapture capture;
    AcquireLaunchRelease();
    const Lines lines = CountCacheLines(capture.Take());
    const std::string m = mode;
    if (m == "cold") {
        // Three programs built and stored, image2buffer after its failed build;
        // upsample stored again after its first launch.
        EXPECT_EQ(lines.stored, 3U);
        EXPECT_EQ(lines.loaded, 0U);
        EXPECT_EQ(lines.storedAfterLaunch, 1U);
        EXPECT_EQ(FakeClCallCount("clCreateProgramWithBinary"), 0U);
    } else if (m == "warm") {
        // The failed build of image2buffer is a binary that does not build.
        EXPECT_EQ(lines.loaded, 3U);
        EXPECT_EQ(lines.refused, 1U);
        EXPECT_EQ(lines.stored, 0U) << "the stored binaries are the ones built again";
        EXPECT_EQ(lines.storedAfterLaunch, 0U) << "the binary already holds the launch";
        EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), 1U) << "only the failed image2buffer build";
    } else if (m == "spoilt") {
        EXPECT_EQ(lines.refused, 2U) << "the truncated upsample entry, and the image2buffer binary that fails";
        EXPECT_EQ(lines.stored, 1U) << "upsample built again and its entry replaced";
        EXPECT_EQ(lines.loaded, 2U) << "buffer2image, and image2buffer on the retry";
        EXPECT_EQ(lines.storedAfterLaunch, 1U) << "the rebuilt upsample, after its launch";
    }
}

// One kernel of each program; the upsample one launched when asked.
void AcquireEachProgram(bool launch)
{
    std::vector<cl_kernel> made;
    ASSERT_NO_FATAL_FAILURE(AcquireKernels({"Bilinear", "NCHWBufferToImage", "ImageToNCHWBuffer"}, made));
    if (launch) {
        ASSERT_NO_FATAL_FAILURE(LaunchResizeOnce(made[0]));
    }
    ReleaseKernels(made);
}

// Run by the test below, in a process of its own: what a process with the
// given history of the cache directory stores and loads.
TEST(CacheRoadChild, EachProgramOnce)
{
    const char* mode = std::getenv(CHILD_MODE_ENV);
    if (mode == nullptr) {
        GTEST_SKIP() << "run by CacheRoad.EntriesOutliveProcessesThatNeverLaunch";
    }
    const std::string m = mode;
    if (m == "forge") {
        // image2buffer's binary under buffer2image's key, with a valid checksum.
        tarvo::OpenclProgramCache forger;
        ASSERT_TRUE(forger.Enabled());
        const tarvo::ProgramKey key = forger.Key("buffer2image", cltest::ProgramText("buffer2image"), nullptr);
        uint64_t checksum = 0;
        ASSERT_TRUE(forger.Store(key, cltest::BuiltProgram("image2buffer"), checksum));
        // The forged binary builds: its program is a built one when it is dropped.
        ++cltest::PendingExitExpectations().releasedBuiltPrograms;
    }
    platform::HiLogCapture capture;
    AcquireEachProgram(m == "load, launch");
    const auto records = capture.Take();
    const Lines lines = CountCacheLines(records);
    if (m == "build, no launch") {
        EXPECT_EQ(lines.stored, 3U);
        EXPECT_EQ(lines.storedAfterLaunch, 0U);
    } else if (m == "load, no launch") {
        EXPECT_EQ(lines.loaded, 3U);
        EXPECT_EQ(lines.refused, 0U);
        EXPECT_EQ(lines.stored + lines.storedAfterLaunch, 0U) << "nothing launched, nothing new to store";
    } else if (m == "load, launch") {
        EXPECT_EQ(lines.loaded, 3U);
        EXPECT_EQ(lines.storedAfterLaunch, 1U) << "upsample's binary now holds its launch";
    } else if (m == "forge") {
        EXPECT_EQ(lines.loaded, 2U);
        EXPECT_EQ(lines.refused, 1U);
        EXPECT_EQ(lines.stored, 1U) << "buffer2image built from source and its entry replaced";
        EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), 2U) << "the forger's build and the rebuild";
        bool named = false;
        for (const auto& r : records) {
            named = named || (r.level == cltest::WARN &&
                                 r.text.find("program buffer2image: cache entry buffer2image-") != std::string::npos &&
                                 r.text.find("refused, its binary gives no kernel NCHWBufferToImage") !=
                                     std::string::npos);
        }
        EXPECT_TRUE(named) << cltest::Dump(records);
    } else {
        ADD_FAILURE() << "unknown mode " << m;
    }
}

// The child gets its own filter, mode and cache, never the parent's; its
// output is shown when it fails.
int RunChild(const std::string& mode, const std::string& directory, const char* test = "AcquireEveryProgram")
{
    const tarvo_test::ToolResult r = tarvo_test::RunTestsInChild(std::string("CacheRoadChild.") + test,
        {std::string(CHILD_MODE_ENV) + "=" + mode, std::string(tarvo::PROGRAM_CACHE_DIR_ENV) + "=" + directory});
    if (r.status != 0) {
        std::fprintf(stderr, "child %s, status %d:\n%s%s", mode.c_str(), r.status, r.out.c_str(), r.err.c_str());
    }
    return r.status;
}

TEST(CacheRoad, SecondProcessLoadsEveryProgram)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string directory = dir / "cache";
    ASSERT_EQ(RunChild("cold", directory), 0);
    ASSERT_EQ(RunChild("warm", directory), 0);
    // A truncated upsample entry: refused, rebuilt, replaced by a whole one.
    std::string upsample;
    for (const std::string& name : {std::string("upsample-")}) {
        DIR* d = opendir(directory.c_str());
        ASSERT_NE(d, nullptr);
        for (dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
            if (std::strncmp(e->d_name, name.c_str(), name.size()) == 0) {
                upsample = directory + "/" + e->d_name;
            }
        }
        closedir(d);
    }
    ASSERT_FALSE(upsample.empty());
    const std::vector<uint8_t> whole = util_test::ReadAll(upsample);
    ASSERT_EQ(truncate(upsample.c_str(), static_cast<off_t>(whole.size() / 2)), 0);
    ASSERT_EQ(RunChild("spoilt", directory), 0);
    EXPECT_EQ(util_test::ReadAll(upsample).size(), whole.size()) << "a whole entry again";
}

} // namespace

namespace {

// A process that loads and never launches leaves the entries as they were,
// and the next one that launches stores upsample's binary again; a forged
// entry is refused with its name, rebuilt and replaced, and loads afterwards.
TEST(CacheRoad, EntriesOutliveProcessesThatNeverLaunch)
{
    util_test::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string directory = dir / "cache";
    for (const char* mode : {"build, no launch", "load, no launch", "load, launch", "forge", "load, no launch"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(RunChild(mode, directory, "EachProgramOnce"), 0);
    }
}

} // namespace
