// One context-manager scenario per process: the manager is built once per
// process, so every CTest entry runs exactly one of these (by gtest filter).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "fake_cl_control.h"
#include "tests/cls/tarvo/opencl/fake_exit_check.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"

namespace {

using cltest::Dump;
using tarvo::OpenclContextMngr;

// The warning that the manager's setup leaves when one of its OpenCL calls fails. The platform,
// device, context and queue failures below expect the same record, so it tells that setup stopped
// but not where; the info line beside it names the step.
const cltest::Expected STOPPED =
    cltest::CheckFailed(cltest::CONTEXT, "OpenclContextMngr", "err == CL_SUCCESS", "false, return.", cltest::WARN);

// Lives outside the fixture because googletest builds a new fixture object for each test, while
// the limit of one scenario holds for the whole process. Construct raises it and the environment's
// TearDown reads it.
int g_scenarios = 0;

// A filter that selects no scenario must not pass quietly.
class OneScenarioEnvironment : public ::testing::Environment {
public:
    void TearDown() override { EXPECT_EQ(g_scenarios, 1) << "select exactly one scenario with GTEST_FILTER"; }
};
// Registered during static initialization, so it is in place before the tests run. Googletest
// takes ownership of the environment, which is why nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new OneScenarioEnvironment);

// Which handles the manager should hold, true meaning non-null. The tests fill it by position:
// {false, false, true} is a device without a context or queue.
struct Handles {
    bool context;
    bool queue;
    bool device;
};

// Base of the scenarios. A test calls Construct first, since that call triggers the manager's one
// setup and fills records_; the helpers then judge the log and the handles that setup left behind.
class ContextScenario : public ::testing::Test {
protected:
    // Configure the driver with `configure`, then make the first use of the
    // manager and keep what it logged.
    template <typename Configure>
    void Construct(Configure configure, const cltest::ExitExpectations& atExit = {})
    {
        // Counts before it checks, so a second scenario in the same process sees 2 and leaves
        // Construct without resetting or configuring the driver under a manager that is already
        // built.
        ASSERT_EQ(++g_scenarios, 1) << "one scenario per process: select it with GTEST_FILTER";
        // Goes in before the manager is first used. Exit work runs in reverse order of
        // registration, so a check set up earlier can still see the releases the manager makes
        // while it is destroyed.
        cltest::InstallExitCheck(atExit);
        FakeClReset();
        // Runs after the reset, so that the settings survive, and before the first GetInstance,
        // because setup happens once and later changes to the devices would not alter its choice.
        configure();
        platform::HiLogCapture capture;
        (void)OpenclContextMngr::GetInstance().GetContext();
        records_ = capture.Take();
    }

    // Asks the instance Construct already made, so it checks what setup left and starts no new
    // attempt.
    void ExpectHandles(Handles expected)
    {
        OpenclContextMngr& mngr = OpenclContextMngr::GetInstance();
        EXPECT_EQ(mngr.GetContext() != nullptr, expected.context);
        EXPECT_EQ(mngr.GetCommandQueue() != nullptr, expected.queue);
        EXPECT_EQ(mngr.GetDevice() != nullptr, expected.device);
    }

    size_t WarningsAndErrors() const
    {
        // Counts by comparing level numbers, so info lines stay out. A failed setup logs one
        // warning and one info reason, which gives 1 here.
        size_t count = 0;
        for (const platform::HiLogRecord& record : records_) {
            count += record.level >= cltest::WARN ? 1 : 0;
        }
        return count;
    }

    // The line that names what was chosen.
    static cltest::Expected Chose(const std::string& text)
    {
        return cltest::Said(cltest::INFO, cltest::CONTEXT, "LogChosenDevice", text);
    }

    // Gives 1 when setup gave up at a step and 0 when it ran through.
    size_t Stops() const
    {
        return cltest::Count(records_, STOPPED);
    }

    // Holds the log of the manager's setup. Messages from later calls go to a capture local to the
    // test.
    std::vector<platform::HiLogRecord> records_;
};

// Release counts seen at exit, checked after the manager is gone.
template <unsigned Queues, unsigned Contexts, unsigned Devices>
bool ReleasedExactly()
{
    // The expected counts are template arguments, so each instantiation is a function without
    // parameters that can be handed over among the exit expectations.
    const unsigned queues = FakeClCallCount("clReleaseCommandQueue");
    const unsigned contexts = FakeClCallCount("clReleaseContext");
    const unsigned devices = FakeClCallCount("clReleaseDevice");
    if (queues == Queues && contexts == Contexts && devices == Devices) {
        return true;
    }
    // The tests are over when this runs, so the numbers go to stderr instead of into a googletest
    // assertion.
    fprintf(stderr, "exit check: released %u queues, %u contexts, %u devices; expected %u, %u, %u\n", queues,
        contexts, devices, Queues, Contexts, Devices);
    return false;
}

// Setup fails at its first step. No handle was obtained, so none may be released at exit, and the
// image limits stay at 0 by 0.
TEST_F(ContextScenario, PlatformQueryFails)
{
    Construct([] { FakeClFailCall("clGetPlatformIDs", 1, CL_INVALID_VALUE); }, {0, 0, 0, 0, ReleasedExactly<0, 0, 0>});
    EXPECT_EQ(Stops(), 1U) << Dump(records_);
    EXPECT_EQ(FakeClCallCount("clGetDeviceIDs"), 0U) << "later steps are not run";
    ExpectHandles({false, false, false});
    EXPECT_EQ(OpenclContextMngr::GetInstance().GetMaxImageShape(), std::make_pair(0U, 0U));
}

// The only device is a CPU while the manager looks for a GPU by default. Setup stops before a
// context exists, and the second half shows how the memory and kernel managers behave on top of
// that.
TEST_F(ContextScenario, NoGpuDevice)
{
    Construct([] { FakeClSetDevices(1, CL_DEVICE_TYPE_CPU); }, {0, 0, 0, 0, ReleasedExactly<0, 0, 0>});
    EXPECT_EQ(Stops(), 1U) << Dump(records_);
    // The one warning, and beside it the reason at info level.
    EXPECT_EQ(WarningsAndErrors(), 1U) << Dump(records_);
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::INFO, cltest::CONTEXT, "OpenclContextMngr",
        "no gpu device on platform Fake platform; it has: cpu; set TARVO_OPENCL_DEVICE_TYPE=cpu")));
    ExpectHandles({false, false, false});
    EXPECT_EQ(OpenclContextMngr::GetInstance().GetMaxImageShape(), std::make_pair(0U, 0U));

    // Callers are not told; their own calls fail with the driver's codes.
    platform::HiLogCapture capture;
    tarvo::clBuffer buffer;
    // 16 bytes, like the 8x8 image below, is too small to be refused for its size, so the failure
    // comes from the missing context.
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocCLBuffer(16, buffer), vexa::FAILURE);
    auto records = capture.Take();
    EXPECT_TRUE(cltest::LoggedOnce(records,
        cltest::Said(cltest::ERROR, cltest::MEMORY, "AllocCLBuffer", "OpenclCreateBuffer failed")));
    // Without a device the limits are not known, and the reasons say so.
    EXPECT_TRUE(cltest::LoggedOnce(records, cltest::Said(cltest::INFO, cltest::MEMORY, "LogBufferRefused",
        "buffer of 16 bytes not allocated: clCreateBuffer failed with CL_INVALID_CONTEXT (-34); the device's largest "
        "allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is unknown (no device found)")));
    tarvo::clImage image;
    EXPECT_EQ(tarvo::OpenclMemoryMngr::GetInstance().AllocImage2D({8, 8}, image), vexa::FAILURE);
    records = capture.Take();
    EXPECT_TRUE(cltest::LoggedOnce(records, cltest::Said(cltest::INFO, cltest::MEMORY, "LogImageRefused",
        "image 8x8 (width x height) not allocated: clCreateImage failed with CL_INVALID_CONTEXT (-34); the device's "
        "largest 2-D image is unknown (no device found)")));
    // A program cannot be made without a context; its reason says there is none.
    cl_kernel kernel = nullptr;
    // The kernel Bilinear belongs to the program upsample, which is why the expected reason names
    // upsample.
    EXPECT_EQ(tarvo::OpenclKernelMngr::GetInstance().GetKernel("Bilinear", kernel), vexa::FAILURE);
    records = capture.Take();
    EXPECT_TRUE(cltest::LoggedOnce(records, cltest::Said(cltest::INFO, cltest::KERNEL, "BuildProgram",
        "program upsample not built: clCreateProgramWithSource failed with CL_INVALID_CONTEXT (-34); there is no "
        "OpenCL context (no device found, or the driver refused the context)")));
}

// The device is found before the context is tried, so it stays held after the failure: GetDevice
// is non-null and one device release is due at exit.
TEST_F(ContextScenario, ContextCreationFails)
{
    Construct([] {
        // Unequal sides make a swapped pair visible, and finding them afterwards shows that the
        // limits were read although no context was made.
        FakeClSetImage2DMax(4096, 2048);
        FakeClFailCall("clCreateContext", 1, CL_OUT_OF_HOST_MEMORY);
    }, {0, 0, 0, 0, ReleasedExactly<0, 0, 1>});
    EXPECT_EQ(Stops(), 1U) << Dump(records_);
    EXPECT_EQ(WarningsAndErrors(), 1U) << Dump(records_);
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::INFO, cltest::CONTEXT, "OpenclContextMngr",
        "no OpenCL context on platform Fake platform: clCreateContext failed with CL_OUT_OF_HOST_MEMORY (-6)")));
    EXPECT_EQ(FakeClCallCount("clCreateCommandQueue"), 0U);
    ExpectHandles({false, false, true});
    EXPECT_EQ(OpenclContextMngr::GetInstance().GetMaxImageShape(), std::make_pair(4096U, 2048U));
}

TEST_F(ContextScenario, QueueCreationFails)
{
    // With a null queue only the device and the context are released.
    Construct([] { FakeClFailCall("clCreateCommandQueue", 1, CL_INVALID_QUEUE_PROPERTIES); },
        {0, 0, 0, 0, ReleasedExactly<0, 1, 1>});
    EXPECT_EQ(Stops(), 1U) << Dump(records_);
    EXPECT_EQ(WarningsAndErrors(), 1U) << Dump(records_);
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::INFO, cltest::CONTEXT, "OpenclContextMngr",
        "no OpenCL command queue with profiling on platform Fake platform: clCreateCommandQueue failed with "
        "CL_INVALID_QUEUE_PROPERTIES (-35)")));
    ExpectHandles({true, false, true});
    EXPECT_EQ(OpenclContextMngr::GetInstance().GetMaxImageShape(), std::make_pair(16384U, 16384U));
}

// The three device releases at exit are one by the manager and two by this test, which gives back
// both devices from its own query at the end.
TEST_F(ContextScenario, SeveralPlatformsUseTheFirstGpuOfTheFirst)
{
    Construct([] {
        FakeClSetPlatformCount(3);
        FakeClSetDevices(2, CL_DEVICE_TYPE_GPU);
    }, {0, 0, 0, 0, ReleasedExactly<1, 1, 3>});
    EXPECT_EQ(Stops(), 0U) << Dump(records_);
    ExpectHandles({true, true, true});

    cl_platform_id platforms[3] = {};
    cl_uint platformCount = 0;
    ASSERT_EQ(clGetPlatformIDs(3, platforms, &platformCount), CL_SUCCESS);
    ASSERT_EQ(platformCount, 3U);
    cl_device_id devices[2] = {};
    cl_uint deviceCount = 0;
    ASSERT_EQ(clGetDeviceIDs(platforms[0], CL_DEVICE_TYPE_GPU, 2, devices, &deviceCount), CL_SUCCESS);
    ASSERT_EQ(deviceCount, 2U);
    // The fake driver hands out the same handle for the same device on each query, so comparing
    // pointers tells which one the manager took.
    EXPECT_EQ(OpenclContextMngr::GetInstance().GetDevice(), devices[0]);
    EXPECT_NE(devices[0], devices[1]);
    // Our own hand-outs are references of their own.
    EXPECT_EQ(clReleaseDevice(devices[0]), CL_SUCCESS);
    EXPECT_EQ(clReleaseDevice(devices[1]), CL_SUCCESS);
}

TEST_F(ContextScenario, DeviceTypeFromTheEnvironment)
{
    // TARVO_OPENCL_DEVICE_TYPE=cpu, set by the test entry.
    ASSERT_STREQ(getenv("TARVO_OPENCL_DEVICE_TYPE"), "cpu");
    Construct([] { FakeClSetDevices(1, CL_DEVICE_TYPE_CPU); });
    EXPECT_EQ(FakeClLastDeviceType(), CL_DEVICE_TYPE_CPU);
    EXPECT_TRUE(cltest::LoggedOnce(records_,
        Chose("OpenCL platform 0 \"Fake platform\", cpu device 0 \"Fake device 0.0\": native half precision "
              "(cl_khr_fp16)")));
    // The line naming the choice is the whole log; a normal setup adds nothing else.
    EXPECT_EQ(records_.size(), 1U) << Dump(records_);
    ExpectHandles({true, true, true});
}

TEST_F(ContextScenario, UnknownDeviceTypeFallsBackToGpu)
{
    // TARVO_OPENCL_DEVICE_TYPE=quantum, set by the test entry.
    ASSERT_STREQ(getenv("TARVO_OPENCL_DEVICE_TYPE"), "quantum");
    Construct([] {});
    EXPECT_EQ(FakeClLastDeviceType(), CL_DEVICE_TYPE_GPU);
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::WARN, cltest::CONTEXT, "OpenclContextMngr",
                                                 "unknown TARVO_OPENCL_DEVICE_TYPE value quantum, using gpu")));
    EXPECT_EQ(WarningsAndErrors(), 1U) << Dump(records_);
    ExpectHandles({true, true, true});
}

// The setting "second" finds the platform named "Second", so case does not matter. The index
// counts devices of the wanted type: among cpu, gpu, gpu, GPU 1 is the third device, hence "Fake
// device 1.2". The two device releases are GPU 0, given back during setup, and the chosen one at
// exit.
TEST_F(ContextScenario, PlatformAndDeviceFromTheSettings)
{
    // TARVO_OPENCL_PLATFORM=second, TARVO_OPENCL_DEVICE_INDEX=1, set by the test entry.
    ASSERT_STREQ(getenv("TARVO_OPENCL_PLATFORM"), "second");
    Construct([] {
        FakeClSetPlatformCount(2);
        FakeClSetPlatform(0, "First", "gpu gpu");
        FakeClSetPlatform(1, "Second", "cpu gpu gpu");
    }, {0, 0, 0, 0, ReleasedExactly<1, 1, 2>});
    ExpectHandles({true, true, true});
    EXPECT_EQ(tarvo::OpenclDeviceText(tarvo::LoaderOpenclQueries(), OpenclContextMngr::GetInstance().GetDevice(),
                  CL_DEVICE_NAME), "Fake device 1.2");
    EXPECT_TRUE(cltest::LoggedOnce(records_,
        Chose("OpenCL platform 1 \"Second\", gpu device 1 \"Fake device 1.2\": native half precision (cl_khr_fp16)")));
    EXPECT_EQ(WarningsAndErrors(), 0U) << Dump(records_);
    // The device handed out before ours went back at once.
    EXPECT_EQ(FakeClLive("device"), 1U);
}

// Platform 0 has only a CPU, so the search moves on and stops at platform 1, leaving platform 2
// unused. Neither passing over a platform nor lacking cl_khr_fp16 counts as a warning.
TEST_F(ContextScenario, TheNextPlatformWhenTheFirstHasNoDeviceOfTheType)
{
    Construct([] {
        FakeClSetPlatformCount(3);
        FakeClSetPlatform(0, "Cpu only", "cpu");
        FakeClSetPlatform(1, "Has a gpu", "gpu");
        FakeClSetPlatform(2, "Has a gpu too", "gpu");
        FakeClSetExtensions("cl_khr_byte_addressable_store");
    }, {0, 0, 0, 0, ReleasedExactly<1, 1, 1>});
    ExpectHandles({true, true, true});
    EXPECT_TRUE(cltest::LoggedOnce(records_, Chose("OpenCL platform 1 \"Has a gpu\", gpu device 0 \"Fake device "
                                                   "1.0\": the float fallback path (no cl_khr_fp16)")));
    EXPECT_EQ(WarningsAndErrors(), 0U) << Dump(records_);
}

// The platform is settled first: 5 is beyond the two present, so platform 0 is used. Index 3 is
// then measured against that platform's single GPU and becomes 0. Each setting gives its own
// warning, two in total, and setup still completes.
TEST_F(ContextScenario, SettingsOutOfRangeWarnAndFallBack)
{
    // TARVO_OPENCL_PLATFORM=5, TARVO_OPENCL_DEVICE_INDEX=3, set by the test entry.
    ASSERT_STREQ(getenv("TARVO_OPENCL_DEVICE_INDEX"), "3");
    Construct([] { FakeClSetPlatformCount(2); });
    ExpectHandles({true, true, true});
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::WARN, cltest::CONTEXT, "OpenclContextMngr",
        "TARVO_OPENCL_PLATFORM=5 is out of range: there are 2 platforms (0 \"Fake platform\", 1 \"Fake "
        "platform\"); using the default choice")));
    EXPECT_TRUE(cltest::LoggedOnce(records_, cltest::Said(cltest::WARN, cltest::CONTEXT, "OpenclContextMngr",
        "TARVO_OPENCL_DEVICE_INDEX=3 is out of range: platform 0 \"Fake platform\" has 1 gpu device; using device "
        "0")));
    EXPECT_EQ(WarningsAndErrors(), 2U) << Dump(records_);
    EXPECT_TRUE(cltest::LoggedOnce(records_,
        Chose("OpenCL platform 0 \"Fake platform\", gpu device 0 \"Fake device 0.0\": native half precision "
              "(cl_khr_fp16)")));
}

TEST_F(ContextScenario, WithoutFp16ProgramsGetTheFallbackOption)
{
    // A longer name that merely starts with the extension's does not count.
    Construct([] { FakeClSetExtensions("cl_khr_fp16_extra cl_khr_byte_addressable_store"); });
    ExpectHandles({true, true, true});
    EXPECT_FALSE(OpenclContextMngr::GetInstance().SupportsFp16());

    tarvo::OpenclKernelMngr& kernels = tarvo::OpenclKernelMngr::GetInstance();
    // Each name leads to a build of its own, so the last build options read in a round belong to
    // that kernel's program, and the count after the loop is 3.
    for (const char* name : {"NCHWBufferToImage", "ImageToNCHWBuffer", "Bilinear"}) {
        cl_kernel kernel = nullptr;
        ASSERT_EQ(kernels.GetKernel(name, kernel), vexa::SUCCESS) << name;
        ASSERT_NE(FakeClLastBuildOptions(), nullptr) << name;
        EXPECT_STREQ(FakeClLastBuildOptions(), tarvo::OPENCL_HALF_FALLBACK_OPTION) << name;
        kernels.ReleaseKernel(kernel);
    }
    EXPECT_EQ(FakeClBuildCount(), 3U);
}

} // namespace
