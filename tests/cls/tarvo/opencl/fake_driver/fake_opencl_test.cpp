// The fake driver, reached as the plug-in reaches a driver: dlopen of the file
// named by TARVO_OPENCL_LIBRARY and every entry point looked up by name.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cl_control.h"

#include <CL/cl_ext.h>

#ifndef FAKE_OPENCL_MISSING
// Names the entry points the driver under test is expected to lack, separated by commas. Split
// parses it, and a definition supplied by the build takes precedence over this fallback.
#define FAKE_OPENCL_MISSING ""
#endif

namespace {

// The OpenCL 1.2 entry points a driver must offer the plug-in.
const char* const ENTRY_POINTS[] = {
    "clGetPlatformIDs", "clGetDeviceIDs", "clGetDeviceInfo", "clCreateContext", "clCreateCommandQueue",
    "clReleaseCommandQueue", "clReleaseDevice", "clReleaseContext", "clCreateProgramWithSource", "clBuildProgram",
    "clGetProgramBuildInfo", "clCreateKernel", "clSetKernelArg", "clEnqueueNDRangeKernel", "clWaitForEvents",
    "clReleaseKernel", "clGetEventProfilingInfo", "clReleaseEvent", "clCreateImage", "clEnqueueReadImage",
    "clReleaseMemObject", "clCreateBuffer", "clEnqueueReadBuffer", "clEnqueueWriteBuffer"};

// Hands out one shared library handle for the whole process. It is not closed here, so function
// addresses taken from it stay valid until exit.
void* Driver()
{
    // The static is filled on the first call, and C++ makes concurrent first callers wait for it.
    // A null result is kept as well, so setting the variable later in the same process changes
    // nothing.
    static void* handle = [] {
        const char* path = std::getenv("TARVO_OPENCL_LIBRARY");
        // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
        // RTLD_LOCAL keeps the library's symbols out of the scope offered to libraries loaded
        // later, so lookups go through this handle.
        return path == nullptr ? nullptr : dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }();
    return handle;
}

// Turns "a,,b" into {a, b}: empty pieces are dropped, and repeated names collapse because the
// result is a set. The caller can therefore compare count(name) with 1.
std::set<std::string> Split(const std::string& csv)
{
    std::set<std::string> names;
    std::stringstream in(csv);
    for (std::string name; std::getline(in, name, ',');) {
        if (!name.empty()) {
            names.insert(name);
        }
    }
    return names;
}

TEST(FakeOpenclExports, DriverLacksExactlyItsListedEntryPoints)
{
    ASSERT_NE(Driver(), nullptr) << "TARVO_OPENCL_LIBRARY=" << std::getenv("TARVO_OPENCL_LIBRARY");
    const std::set<std::string> missing = Split(FAKE_OPENCL_MISSING);
    for (const char* name : ENTRY_POINTS) {
        // Comparing two booleans checks both directions at once. A listed name that resolves gives
        // false against true, and an unlisted name that does not resolve gives true against false,
        // so either one fails with the name in the message.
        EXPECT_EQ(dlsym(Driver(), name) == nullptr, missing.count(name) == 1) << name;
    }
    // The control interface is the copy this program is linked with.
    EXPECT_EQ(dlsym(Driver(), "FakeClReset"), reinterpret_cast<void*>(&FakeClReset));
}

#if !defined(FAKE_OPENCL_PARTIAL)

// The type comes from the header declaration through the CL macro, so wrong arguments are rejected
// at compile time. The lookup itself is unchecked: a missing name yields a null function pointer,
// which is why the tests that call through it are left out of partial builds.
template <typename F>
F Sym(const char* name)
{
    return reinterpret_cast<F>(dlsym(Driver(), name));
}
// Resolved at every call, as the plug-in does.
#define CL(name) Sym<decltype(&::name)>(#name)

TEST(FakeOpenclLibrary, PluginPathSharesTheLinkedState)
{
    ASSERT_NE(Driver(), nullptr);
    // Earlier tests in the same process have made calls of their own; the count of 2 checked below
    // holds only from a fresh start.
    FakeClReset();
    cl_uint count = 0;
    EXPECT_EQ(CL(clGetPlatformIDs)(0, nullptr, &count), CL_SUCCESS);
    EXPECT_EQ(count, 1U);
    EXPECT_EQ(clGetPlatformIDs(0, nullptr, &count), CL_SUCCESS); // the linked symbol
    // One call went through the looked-up pointer and one through the linked symbol. A total of 2
    // proves that both reach the same counter.
    EXPECT_EQ(FakeClCallCount("clGetPlatformIDs"), 2U);
    EXPECT_EQ(dlsym(Driver(), "clGetPlatformIDs"), reinterpret_cast<void*>(&clGetPlatformIDs));
}

// Gives each test a freshly reset driver with one platform, device, context and queue. There is no
// teardown: whatever a test leaves alive is forgotten by the next FakeClReset. The helpers report
// trouble with EXPECT and still return their handle, so a caller that depends on it has to check
// for itself.
class FakeOpenclTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(Driver(), nullptr);
        // The reset has to precede the handle creation below, because it forgets existing objects.
        // It also puts the counters back to zero, which lets tests compare with absolute numbers
        // such as one live memory object.
        FakeClReset();
        ASSERT_EQ(CL(clGetPlatformIDs)(1, &platform_, nullptr), CL_SUCCESS);
        ASSERT_EQ(CL(clGetDeviceIDs)(platform_, CL_DEVICE_TYPE_GPU, 1, &device_, nullptr), CL_SUCCESS);
        // OpenCL status codes are zero or negative, so 1 cannot come from the driver. If a call
        // forgets to write its status, the comparison afterwards fails instead of passing by luck.
        cl_int err = 1;
        const cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform_),
                                               0};
        context_ = CL(clCreateContext)(props, 1, &device_, nullptr, nullptr, &err);
        ASSERT_EQ(err, CL_SUCCESS);
        // Profiling is switched on here so that events launched on this queue can report start and
        // end times. The timing test creates a second queue without the flag to see the query
        // refused.
        queue_ = CL(clCreateCommandQueue)(context_, device_, CL_QUEUE_PROFILING_ENABLE, &err);
        ASSERT_EQ(err, CL_SUCCESS);
    }

    // Creates and builds a program from one string with an explicit length. The program is
    // returned even when the build is expected to fail, so the caller can still query its log and
    // status.
    cl_program Program(const char* source, cl_int expectBuild = CL_SUCCESS)
    {
        cl_int err = 1;
        const size_t length = std::strlen(source);
        cl_program program = CL(clCreateProgramWithSource)(context_, 1, &source, &length, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        EXPECT_EQ(CL(clBuildProgram)(program, 1, &device_, nullptr, nullptr, nullptr), expectBuild);
        return program;
    }

    cl_mem Buffer(size_t size)
    {
        cl_int err = 1;
        cl_mem mem = CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE, size, nullptr, &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return mem;
    }

    // Leaves the status to the caller, unlike Buffer, which checks it itself. A pixel has four
    // half-float channels of two bytes, so an image takes width * height * 8 bytes; a 13 by 7
    // image is 728 bytes.
    cl_mem Image(size_t width, size_t height, cl_int* err)
    {
        const cl_image_format format{CL_RGBA, CL_HALF_FLOAT};
        // Zeroing matters: the pitches and the mip level count have to be zero when no host memory
        // is given, and a descriptor with leftovers in those fields would be refused.
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D;
        desc.image_width = width;
        desc.image_height = height;
        return CL(clCreateImage)(context_, CL_MEM_READ_WRITE, &format, &desc, nullptr, err);
    }

    // A kernel without arguments and its finished launch's event.
    cl_kernel Kernel()
    {
        cl_int err = 1;
        // Builds a new program on each call. The void parameter list means the kernel can be
        // launched at once, without any clSetKernelArg.
        cl_kernel k = CL(clCreateKernel)(Program("__kernel void Noop(void) {}"), "Noop", &err);
        EXPECT_EQ(err, CL_SUCCESS);
        return k;
    }

    // The caller owns the returned event. The 8 by 4 size and the null local size are asserted by
    // LaunchesAreValidatedAndTimed, so a change here has to be made there too.
    cl_event Launch(cl_kernel kernel, cl_command_queue queue)
    {
        const size_t global[2] = {8, 4};
        cl_event event = nullptr;
        EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue, kernel, 2, nullptr, global, nullptr, 0, nullptr, &event),
                  CL_SUCCESS);
        return event;
    }

    cl_platform_id platform_ = nullptr;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
};

// Each kind: created and released counts, a second release refused and
// counted as bad, and the dead handle refused by the next call that uses it.
TEST_F(FakeOpenclTest, CountsEveryKindAndRefusesDeadHandles)
{
    // One row per kind of object, with the handle passed as void* so that a single loop can drive
    // them all. The kind string is the key under which the driver counts, and buffers and images
    // share "mem".
    struct Case {
        const char* kind;
        std::function<void*()> create;
        std::function<cl_int(void*)> release;
        std::function<cl_int(void*)> use; // after the release
        cl_int deadCode;                  // of the second release and of the use
        cl_int useCode;
    };
    const Case cases[] = {
        {"context",
         [&] {
             cl_int err = 1;
             return static_cast<void*>(CL(clCreateContext)(nullptr, 1, &device_, nullptr, nullptr, &err));
         },
         [](void* h) { return CL(clReleaseContext)(static_cast<cl_context>(h)); },
         [](void* h) {
             cl_int err = 1;
             // This call reports through its err parameter and returns a handle, so the lambda
             // checks for the null handle itself and passes the status on.
             EXPECT_EQ(CL(clCreateBuffer)(static_cast<cl_context>(h), CL_MEM_READ_WRITE, 16, nullptr, &err), nullptr);
             return err;
         },
         CL_INVALID_CONTEXT, CL_INVALID_CONTEXT},
        {"queue",
         [&] {
             cl_int err = 1;
             return static_cast<void*>(CL(clCreateCommandQueue)(context_, device_, 0, &err));
         },
         [](void* h) { return CL(clReleaseCommandQueue)(static_cast<cl_command_queue>(h)); },
         [&](void* h) {
             const char byte = 0;
             // The target buffer is new and valid, which leaves the dead queue as the sole reason
             // for a refusal. Creating it does not disturb the row's counts, since those are kept
             // under "queue".
             return CL(clEnqueueWriteBuffer)(static_cast<cl_command_queue>(h), Buffer(1), CL_TRUE, 0, 1, &byte, 0,
                                             nullptr, nullptr);
         },
         CL_INVALID_COMMAND_QUEUE, CL_INVALID_COMMAND_QUEUE},
        {"kernel", [&] { return static_cast<void*>(Kernel()); },
         [](void* h) { return CL(clReleaseKernel)(static_cast<cl_kernel>(h)); },
         [&](void* h) {
             const size_t global[2] = {1, 1};
             return CL(clEnqueueNDRangeKernel)(queue_, static_cast<cl_kernel>(h), 2, nullptr, global, nullptr, 0,
                                               nullptr, nullptr);
         },
         CL_INVALID_KERNEL, CL_INVALID_KERNEL},
        {"mem", [&] { return static_cast<void*>(Buffer(32)); },
         [](void* h) { return CL(clReleaseMemObject)(static_cast<cl_mem>(h)); },
         [&](void* h) {
             char out[32];
             return CL(clEnqueueReadBuffer)(queue_, static_cast<cl_mem>(h), CL_TRUE, 0, 32, out, 0, nullptr,
                                            nullptr);
         },
         CL_INVALID_MEM_OBJECT, CL_INVALID_MEM_OBJECT},
        {"mem",
         [&] {
             cl_int err = 1;
             // Images get their own row under the same kind because they are created and read
             // through different entry points than buffers, though released through the same one.
             return static_cast<void*>(Image(4, 4, &err));
         },
         [](void* h) { return CL(clReleaseMemObject)(static_cast<cl_mem>(h)); },
         [&](void* h) {
             const size_t origin[3] = {0, 0, 0};
             const size_t region[3] = {4, 4, 1};
             // Sixteen pixels of eight bytes make 128 bytes, enough for the whole region, so the
             // destination gives no cause for an error.
             std::vector<char> out(4 * 4 * 8);
             return CL(clEnqueueReadImage)(queue_, static_cast<cl_mem>(h), CL_TRUE, origin, region, 0, 0,
                                           out.data(), 0, nullptr, nullptr);
         },
         CL_INVALID_MEM_OBJECT, CL_INVALID_MEM_OBJECT},
        {"event", [&] { return static_cast<void*>(Launch(Kernel(), queue_)); },
         [](void* h) { return CL(clReleaseEvent)(static_cast<cl_event>(h)); },
         [](void* h) {
             cl_event e = static_cast<cl_event>(h);
             return CL(clWaitForEvents)(1, &e);
         },
         CL_INVALID_EVENT, CL_INVALID_EVENT},
        // A root device stays usable; only its hand-outs are counted.
        {"device",
         [&] {
             cl_device_id d = nullptr;
             EXPECT_EQ(CL(clGetDeviceIDs)(platform_, CL_DEVICE_TYPE_GPU, 1, &d, nullptr), CL_SUCCESS);
             return static_cast<void*>(d);
         },
         [](void* h) { return CL(clReleaseDevice)(static_cast<cl_device_id>(h)); },
         [](void* h) {
             cl_device_type type = 0;
             return CL(clGetDeviceInfo)(static_cast<cl_device_id>(h), CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
         },
         CL_INVALID_DEVICE, CL_SUCCESS},
    };
    // The fixture's own device hand-out is released first, so the device's
    // second release below has no reference left.
    ASSERT_EQ(CL(clReleaseDevice)(device_), CL_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Baselines are taken per row because the fixture and earlier rows have left objects
        // behind. For the context row the fixture already holds one, so created goes from 1 to 2,
        // and live goes from 1 to 2 and back to 1.
        const unsigned created = FakeClCreated(c.kind);
        const unsigned released = FakeClReleased(c.kind);
        const unsigned live = FakeClLive(c.kind);
        const unsigned bad = FakeClBadReleases();
        void* handle = c.create();
        // Stops the test on a null handle, since the release and use steps below would then check
        // the null case instead of a dead handle.
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(FakeClCreated(c.kind), created + 1);
        EXPECT_EQ(FakeClLive(c.kind), live + 1);
        EXPECT_EQ(c.release(handle), CL_SUCCESS);
        EXPECT_EQ(FakeClReleased(c.kind), released + 1);
        EXPECT_EQ(FakeClLive(c.kind), live);
        // The second release must change one counter only: released stays where the first release
        // left it, while bad releases goes up by one.
        EXPECT_EQ(c.release(handle), c.deadCode);
        EXPECT_EQ(FakeClReleased(c.kind), released + 1);
        EXPECT_EQ(FakeClBadReleases(), bad + 1);
        // The use comes last, after both releases, so the bad release count above is read before
        // another call can touch it.
        EXPECT_EQ(c.use(handle), c.useCode);
    }

    // Null, a handle of another kind, and an address that never was a handle.
    int local = 0;
    const unsigned bad = FakeClBadReleases();
    EXPECT_EQ(CL(clReleaseMemObject)(nullptr), CL_INVALID_MEM_OBJECT);
    // The queue is alive, so this shows that the kind is checked as well as the address. The live
    // count of 1 below confirms that the fixture's queue survived the attempt.
    EXPECT_EQ(CL(clReleaseKernel)(reinterpret_cast<cl_kernel>(queue_)), CL_INVALID_KERNEL);
    EXPECT_EQ(CL(clReleaseEvent)(reinterpret_cast<cl_event>(&local)), CL_INVALID_EVENT);
    // Three refused releases add three, whichever reason each had.
    EXPECT_EQ(FakeClBadReleases(), bad + 3);
    EXPECT_EQ(FakeClLive("queue"), 1U);

    // A reset forgets every object: old handles are unknown afterwards.
    FakeClReset();
    EXPECT_EQ(FakeClLive("context"), 0U);
    EXPECT_EQ(CL(clReleaseContext)(context_), CL_INVALID_CONTEXT);
    // The reset also cleared the bad releases collected above. Exactly one is left, from the
    // attempt on the forgotten context just before.
    EXPECT_EQ(FakeClBadReleases(), 1U);
}

TEST_F(FakeOpenclTest, ScriptedFailuresHitTheNthOrEveryCall)
{
    struct Case {
        // Counted from the moment the failure is scripted, not from the start of the test: the row
        // with 3 expects its third call to fail although four calls were made for the row before
        // it. Zero means that every call fails.
        unsigned nth;
        const char* expected; // one letter per call: o ok, f failed
    };
    // With 1 the first call fails and the script is then spent, giving "fooo". With 3 two calls
    // pass, the third fails and the fourth passes again, giving "oofo". With 0 it is not used up,
    // giving "ffff".
    const Case cases[] = {{1, "fooo"}, {3, "oofo"}, {0, "ffff"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("nth " + std::to_string(c.nth));
        FakeClFailCall("clCreateBuffer", c.nth, CL_MEM_OBJECT_ALLOCATION_FAILURE);
        const unsigned calls = FakeClCallCount("clCreateBuffer");
        const unsigned created = FakeClCreated("mem");
        std::string got;
        for (int i = 0; i < 4; ++i) {
            cl_int err = 1;
            cl_mem mem = CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE, 8, nullptr, &err);
            // A '?' stands for a contradictory answer, such as a null handle with CL_SUCCESS or a
            // handle together with an error. No expected string contains it, so such an answer
            // fails the comparison.
            got += mem != nullptr && err == CL_SUCCESS ? 'o' : (mem == nullptr && err == CL_MEM_OBJECT_ALLOCATION_FAILURE ? 'f' : '?');
            if (mem != nullptr) {
                // Releasing inside the loop keeps the live count at zero, which the absolute
                // checks on "mem" further down rely on.
                EXPECT_EQ(CL(clReleaseMemObject)(mem), CL_SUCCESS);
            }
        }
        EXPECT_EQ(got, c.expected);
        // Scripted failures count as calls too, so the total grows by four in every row.
        EXPECT_EQ(FakeClCallCount("clCreateBuffer"), calls + 4);
        // Creation is counted on success alone: three objects for "oofo", none for "ffff".
        EXPECT_EQ(FakeClCreated("mem"), created + static_cast<unsigned>(std::count(got.begin(), got.end(), 'o')));
        // Without this the script with 0 would still be in force after the last row, and the
        // Buffer call below would fail.
        FakeClFailCall("clCreateBuffer", 0, CL_SUCCESS); // withdraws the script
    }

    // A failed release leaves the object alive, and is not a bad release.
    cl_mem mem = Buffer(8);
    // The failure is spent on the next release, so the one after it really frees the object. A
    // caller may therefore try again with the same handle.
    FakeClFailCall("clReleaseMemObject", 1, CL_OUT_OF_RESOURCES);
    EXPECT_EQ(CL(clReleaseMemObject)(mem), CL_OUT_OF_RESOURCES);
    EXPECT_EQ(FakeClLive("mem"), 1U);
    EXPECT_EQ(CL(clReleaseMemObject)(mem), CL_SUCCESS);
    EXPECT_EQ(FakeClLive("mem"), 0U);
    EXPECT_EQ(FakeClBadReleases(), 0U);

    // A failed launch creates no event and leaves the output alone.
    cl_kernel kernel = Kernel();
    FakeClFailCall("clEnqueueNDRangeKernel", 0, CL_OUT_OF_RESOURCES);
    const size_t global[2] = {4, 4};
    cl_event event = nullptr;
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 0, nullptr, &event),
              CL_OUT_OF_RESOURCES);
    EXPECT_EQ(event, nullptr);
    // This test has launched nothing before, so zero is the absolute number of events and not a
    // difference.
    EXPECT_EQ(FakeClCreated("event"), 0U);
    // The variable is still null after the failed launch, and waiting on a null event is refused.
    EXPECT_EQ(CL(clWaitForEvents)(1, &event), CL_INVALID_EVENT);
}

TEST_F(FakeOpenclTest, PlatformsAndDevicesFollowTheConfiguration)
{
    // A row sets up the driver with its first three fields, asks for the type in the fourth, and
    // expects the last two back.
    struct Case {
        cl_uint platforms;
        cl_uint devices;
        cl_device_type type;
        cl_device_type asked;
        cl_int status;
        cl_uint found;
    };
    const Case cases[] = {
        {1, 1, CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_GPU, CL_SUCCESS, 1},
        {1, 1, CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_GPU, CL_DEVICE_NOT_FOUND, 0},
        {2, 3, CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_GPU, CL_SUCCESS, 3},
        {1, 2, CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_ALL, CL_SUCCESS, 2},
        {1, 0, CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_GPU, CL_DEVICE_NOT_FOUND, 0},
        {1, 1, CL_DEVICE_TYPE_GPU, 0, CL_INVALID_DEVICE_TYPE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.platforms) + " platforms, " + std::to_string(c.devices) + " devices of type " +
                     std::to_string(c.type) + ", asked " + std::to_string(c.asked));
        // This also kills the fixture's context, queue and device hand-out. From here on the test
        // works with the ids it fetches itself.
        FakeClReset();
        FakeClSetPlatformCount(c.platforms);
        FakeClSetDevices(c.devices, c.type);
        cl_uint platforms = 0;
        cl_platform_id ids[4] = {};
        ASSERT_EQ(CL(clGetPlatformIDs)(4, ids, &platforms), CL_SUCCESS);
        EXPECT_EQ(platforms, c.platforms);
        // Starts at a value no row expects, so the comparison below shows that the driver really
        // wrote the count, including the zero for a device that was not found.
        cl_uint found = 99;
        cl_device_id devices[4] = {};
        // Asks the last platform, which in the row with two platforms is ids[1]. That leaves
        // ids[0] as the foreign platform for the context check below.
        EXPECT_EQ(CL(clGetDeviceIDs)(ids[c.platforms - 1], c.asked, 4, devices, &found), c.status);
        // The requested type is recorded even when the call is refused, as in the row that asks
        // for 0.
        EXPECT_EQ(FakeClLastDeviceType(), c.asked);
        // For an invalid type the count is left unchecked; the status is what matters there.
        if (c.status == CL_SUCCESS || c.status == CL_DEVICE_NOT_FOUND) {
            EXPECT_EQ(found, c.found);
        }
        // Each device returned counts as one hand-out, so three found devices mean three live
        // ones. A failed query hands out none.
        EXPECT_EQ(FakeClLive("device"), c.status == CL_SUCCESS ? c.found : 0U);
        // Devices of one platform are not devices of another.
        if (c.platforms > 1 && c.status == CL_SUCCESS) {
            // The property names platform ids[0] while the devices came from ids[1], and the
            // driver has to notice the mismatch instead of trusting the list.
            const cl_context_properties props[] = {CL_CONTEXT_PLATFORM,
                                                   reinterpret_cast<cl_context_properties>(ids[0]), 0};
            cl_int err = 1;
            EXPECT_EQ(CL(clCreateContext)(props, 1, devices, nullptr, nullptr, &err), nullptr);
            EXPECT_EQ(err, CL_INVALID_DEVICE);
        }
    }

    FakeClReset();
    FakeClSetPlatformCount(0);
    cl_uint platforms = 7;
    // Even when the call fails, the count is written: it goes from 7 to 0.
    EXPECT_EQ(CL(clGetPlatformIDs)(0, nullptr, &platforms), CL_PLATFORM_NOT_FOUND_KHR);
    EXPECT_EQ(platforms, 0U);
}

TEST_F(FakeOpenclTest, DeviceInfoAnswersWithTheSizeProtocol)
{
    // The device handle was fetched in SetUp, before these settings. The answers below show that
    // they are looked up when asked, not fixed when the device is handed out.
    FakeClSetExtensions("cl_khr_3d_image_writes");
    FakeClSetImage2DMax(4096, 2048);
    size_t size = 0;
    // First half of the usual two-step query: no buffer, only the size. It includes the
    // terminating NUL, so 22 characters report 23 bytes.
    ASSERT_EQ(CL(clGetDeviceInfo)(device_, CL_DEVICE_EXTENSIONS, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, std::strlen("cl_khr_3d_image_writes") + 1);
    std::vector<char> text(size);
    // One byte too few is refused as a whole; the text is not cut short to fit.
    EXPECT_EQ(CL(clGetDeviceInfo)(device_, CL_DEVICE_EXTENSIONS, size - 1, text.data(), nullptr), CL_INVALID_VALUE);
    ASSERT_EQ(CL(clGetDeviceInfo)(device_, CL_DEVICE_EXTENSIONS, size, text.data(), nullptr), CL_SUCCESS);
    EXPECT_STREQ(text.data(), "cl_khr_3d_image_writes");

    struct Case {
        cl_device_info param;
        size_t expected;
    };
    // The two limits differ on purpose in value, so an answer with width and height swapped would
    // not pass.
    for (const Case& c : {Case{CL_DEVICE_IMAGE2D_MAX_WIDTH, 4096}, Case{CL_DEVICE_IMAGE2D_MAX_HEIGHT, 2048}}) {
        size_t value = 0;
        size_t ret = 0;
        EXPECT_EQ(CL(clGetDeviceInfo)(device_, c.param, sizeof(value), &value, &ret), CL_SUCCESS);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(ret, sizeof(size_t));
    }
    cl_device_type type = 0;
    EXPECT_EQ(CL(clGetDeviceInfo)(device_, CL_DEVICE_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, static_cast<cl_device_type>(CL_DEVICE_TYPE_GPU));
    char name[64] = {};
    EXPECT_EQ(CL(clGetDeviceInfo)(device_, CL_DEVICE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
    EXPECT_GT(std::strlen(name), 0U);
    EXPECT_EQ(CL(clGetDeviceInfo)(device_, 0x7FFF, sizeof(name), name, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(CL(clGetDeviceInfo)(nullptr, CL_DEVICE_TYPE, sizeof(type), &type, nullptr), CL_INVALID_DEVICE);

    // Queues remember their properties; unknown bits are refused.
    EXPECT_EQ(FakeClQueueProperties(queue_), static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));
    cl_int err = 1;
    EXPECT_EQ(CL(clCreateCommandQueue)(context_, device_, cl_command_queue_properties{1} << 40, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
}

TEST_F(FakeOpenclTest, ProgramSourceIsRecordedExactly)
{
    // A row gives the text, the length handed to the driver, and whether a NUL directly follows
    // the part that was taken.
    struct Case {
        const char* text;
        size_t length; // 0: the driver measures the string
        bool nulAfter;
    };
    // The source proper is 22 characters long in all rows. In the second row the byte after it is
    // 'T', so a driver that ignored the length would record the trailing word as well.
    const Case cases[] = {
        {"kernel void A(void) {}", 22, true},
        {"kernel void A(void) {}TRAILING", 22, false},
        {"kernel void A(void) {}", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cl_int err = 1;
        const char* text = c.text;
        // The address of the length is passed even when it is 0. OpenCL reads a zero entry as
        // "this string ends at its NUL", so the third row must also record 22.
        EXPECT_NE(CL(clCreateProgramWithSource)(context_, 1, &text, &c.length, &err), nullptr);
        EXPECT_EQ(err, CL_SUCCESS);
        EXPECT_EQ(FakeClLastSourceLength(), 22U);
        EXPECT_EQ(FakeClLastSourceNulTerminated(), c.nulAfter ? 1 : 0);
        EXPECT_EQ(std::string(FakeClLastSource()), std::string(c.text, 22));
    }
    const char* none = nullptr;
    cl_int err = 1;
    EXPECT_EQ(CL(clCreateProgramWithSource)(context_, 1, &none, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    // Three rows succeeded, and the refused null string did not count as a program.
    EXPECT_EQ(FakeClCreated("program"), 3U);
}

TEST_F(FakeOpenclTest, BuildFailureLeavesItsLogAndNoExecutable)
{
    const char* log = "<source>:3:5: error: use of undeclared identifier 'y'";
    FakeClSetBuildFailure(1, log);
    cl_program program = Program("__kernel void K(int y) {}", CL_BUILD_PROGRAM_FAILURE);
    // Failed builds are left out of the count. The options are null at this point, and Program
    // passes none.
    EXPECT_EQ(FakeClBuildCount(), 0U);
    EXPECT_EQ(FakeClLastBuildOptions(), nullptr);

    size_t size = 0;
    ASSERT_EQ(CL(clGetProgramBuildInfo)(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size), CL_SUCCESS);
    ASSERT_EQ(size, std::strlen(log) + 1);
    // One byte larger than needed and filled with 'x', so the string comparison below ends in the
    // right place only if the driver copied the NUL too.
    std::vector<char> text(size + 1, 'x');
    EXPECT_EQ(CL(clGetProgramBuildInfo)(program, device_, CL_PROGRAM_BUILD_LOG, size - 1, text.data(), nullptr),
              CL_INVALID_VALUE);
    ASSERT_EQ(CL(clGetProgramBuildInfo)(program, device_, CL_PROGRAM_BUILD_LOG, size + 1, text.data(), nullptr),
              CL_SUCCESS);
    EXPECT_STREQ(text.data(), log);
    cl_build_status status = CL_BUILD_NONE;
    EXPECT_EQ(CL(clGetProgramBuildInfo)(program, device_, CL_PROGRAM_BUILD_STATUS, sizeof(status), &status, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(status, CL_BUILD_ERROR);
    cl_int err = 1;
    // The source does declare K, so the refusal comes from the failed build and not from the name.
    EXPECT_EQ(CL(clCreateKernel)(program, "K", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);

    // Once builds succeed again the same program builds, with options recorded.
    FakeClSetBuildFailure(0, nullptr);
    // Builds the same program object again instead of creating a new one, so the earlier failure
    // must not stick to it.
    EXPECT_EQ(CL(clBuildProgram)(program, 1, &device_, "-DTARVO_HALF_FALLBACK", nullptr, nullptr), CL_SUCCESS);
    EXPECT_STREQ(FakeClLastBuildOptions(), "-DTARVO_HALF_FALLBACK");
    EXPECT_EQ(FakeClBuildCount(), 1U);
    ASSERT_EQ(CL(clGetProgramBuildInfo)(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size), CL_SUCCESS);
    // The old log is gone: what remains is an empty string, whose NUL accounts for the one byte.
    EXPECT_EQ(size, 1U);
    EXPECT_NE(CL(clCreateKernel)(program, "K", &err), nullptr);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(CL(clGetProgramBuildInfo)(program, nullptr, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size),
              CL_INVALID_DEVICE);
}

TEST_F(FakeOpenclTest, KernelNamesMustBeDeclaredKernels)
{
    struct Case {
        const char* source;
        const char* name;
        cl_int expected;
    };
    // The refused rows each catch a shortcut in searching the source: a name that is just the
    // start of a longer one, a function without the qualifier, "my_kernel" ending in the keyword,
    // a declaration inside a comment, and an empty name. The accepted rows cover both spellings of
    // the qualifier, a line break and space around the name, and a second kernel.
    const Case cases[] = {
        {"__kernel void Bilinear(int a) {}", "Bilinear", CL_SUCCESS},
        {"kernel void\n  Spaced (int a) {}", "Spaced", CL_SUCCESS},
        {"__kernel void A(int a) {}\n__kernel void B(float b) {}", "B", CL_SUCCESS},
        {"__kernel void BilinearAlignCorners(int a) {}", "Bilinear", CL_INVALID_KERNEL_NAME},
        {"void Helper(int a) {}", "Helper", CL_INVALID_KERNEL_NAME},
        {"my_kernel void Fake(int a) {}", "Fake", CL_INVALID_KERNEL_NAME},
        {"// __kernel void Commented(int a) {}\n__kernel void Real(void) {}", "Commented", CL_INVALID_KERNEL_NAME},
        {"__kernel void A(void) {}", "", CL_INVALID_KERNEL_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " / " + c.name);
        cl_int err = 1;
        // Program expects the build to succeed in every row, even where the source declares no
        // kernel. The name is therefore judged here, at kernel creation.
        cl_kernel kernel = CL(clCreateKernel)(Program(c.source), c.name, &err);
        EXPECT_EQ(err, c.expected);
        // The handle and the status have to agree, so an error may not come with a kernel.
        EXPECT_EQ(kernel != nullptr, c.expected == CL_SUCCESS);
        if (kernel != nullptr) {
            EXPECT_STREQ(FakeClKernelName(kernel), c.name);
        }
    }
    cl_int err = 1;
    EXPECT_EQ(CL(clCreateKernel)(nullptr, "A", &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_PROGRAM);
}

TEST_F(FakeOpenclTest, KernelArgumentsAreCheckedAndRecorded)
{
    cl_int err = 1;
    // The five parameters cover the kinds that are checked differently: a global buffer, an image,
    // two plain values and local memory.
    cl_kernel kernel = CL(clCreateKernel)(
        Program("__kernel void K(__global const half* in, __write_only image2d_t out,\n"
                "                __private const int n, float scale, __local float* scratch) {}"),
        "K", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_mem buffer = Buffer(64);
    cl_mem image = Image(2, 2, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    const int n = 7;
    const float scale = 0.5F;
    // On 64-bit Linux a long takes eight bytes, which cannot match the four of the int parameter
    // although the value would fit.
    const long wide = 7;

    // Launch before everything is bound.
    const size_t global[2] = {2, 2};
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              CL_INVALID_KERNEL_ARGS);

    struct Case {
        cl_uint index;
        size_t size;
        const void* value;
        cl_int expected;
    };
    // Row order matters, because accepted values stay bound. Handle arguments are checked for size
    // and then for the kind of object. Local memory takes a size above zero and no value. By the
    // end arguments 0 to 4 are all bound, which the launch below needs, and index 5 is one past
    // the last.
    const Case cases[] = {
        {0, 4, &buffer, CL_INVALID_ARG_SIZE},     {0, sizeof(cl_mem), &image, CL_INVALID_MEM_OBJECT},
        {0, sizeof(cl_mem), &buffer, CL_SUCCESS}, {1, sizeof(cl_mem), &buffer, CL_INVALID_MEM_OBJECT},
        {1, sizeof(cl_mem), nullptr, CL_INVALID_MEM_OBJECT}, {1, sizeof(cl_mem), &image, CL_SUCCESS},
        {2, sizeof(wide), &wide, CL_INVALID_ARG_SIZE}, {2, sizeof(n), nullptr, CL_INVALID_ARG_VALUE},
        {2, sizeof(n), &n, CL_SUCCESS},           {3, sizeof(scale), &scale, CL_SUCCESS},
        {4, 64, &n, CL_INVALID_ARG_VALUE},        {4, 0, nullptr, CL_INVALID_ARG_SIZE},
        {4, 64, nullptr, CL_SUCCESS},             {5, sizeof(n), &n, CL_INVALID_ARG_INDEX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CL(clSetKernelArg)(kernel, c.index, c.size, c.value), c.expected)
            << "argument " << c.index << ", " << c.size << " bytes";
    }
    cl_mem boundImage = nullptr;
    // Copies the stored value out and returns its stored size, so both can be checked with one
    // call.
    EXPECT_EQ(FakeClKernelArg(kernel, 1, &boundImage, sizeof(boundImage)), sizeof(cl_mem));
    EXPECT_EQ(boundImage, image);
    float boundScale = 0;
    EXPECT_EQ(FakeClKernelArg(kernel, 3, &boundScale, sizeof(boundScale)), sizeof(float));
    EXPECT_EQ(boundScale, scale);
    // With no output buffer just the size comes back: 64 for the local argument, and 0 for an
    // index that was never bound.
    EXPECT_EQ(FakeClKernelArg(kernel, 4, nullptr, 0), 64U);
    EXPECT_EQ(FakeClKernelArg(kernel, 9, nullptr, 0), 0U);

    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              CL_SUCCESS);
    // A memory object released after binding makes the launch invalid.
    EXPECT_EQ(CL(clReleaseMemObject)(image), CL_SUCCESS);
    // Argument 1 still holds the old image handle, so the launch has to look at bound objects
    // again; having been valid when bound is not enough.
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 0, nullptr, nullptr),
              CL_INVALID_KERNEL_ARGS);
    EXPECT_EQ(CL(clSetKernelArg)(nullptr, 0, sizeof(n), &n), CL_INVALID_KERNEL);
}

TEST_F(FakeOpenclTest, LaunchesAreValidatedAndTimed)
{
    // A fixed seed makes the times the same on every run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    // The shift keeps the start below 2^60. The duration below is at most 2^24, so the end cannot
    // overflow 64 bits, and the added 1 puts it strictly after the start.
    const cl_ulong start = rng() >> 4;
    const cl_ulong end = start + (rng() >> 40) + 1;
    FakeClSetProfilingTimes(start, end);
    cl_kernel kernel = Kernel();
    cl_event event = Launch(kernel, queue_);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(FakeClLastWorkDim(), 2U);
    EXPECT_EQ(FakeClLastGlobalWorkSize(0), 8U);
    EXPECT_EQ(FakeClLastGlobalWorkSize(1), 4U);
    // A dimension beyond the launch's two reads as zero.
    EXPECT_EQ(FakeClLastGlobalWorkSize(2), 0U);
    EXPECT_EQ(FakeClLastLocalWorkSizeNull(), 1);
    EXPECT_EQ(CL(clWaitForEvents)(1, &event), CL_SUCCESS);

    cl_ulong got = 0;
    size_t ret = 0;
    EXPECT_EQ(CL(clGetEventProfilingInfo)(event, CL_PROFILING_COMMAND_START, sizeof(got), &got, &ret), CL_SUCCESS);
    EXPECT_EQ(got, start);
    EXPECT_EQ(ret, 8U);
    EXPECT_EQ(CL(clGetEventProfilingInfo)(event, CL_PROFILING_COMMAND_END, sizeof(got), &got, nullptr), CL_SUCCESS);
    EXPECT_EQ(got, end);
    cl_uint narrow = 0;
    // Four bytes cannot hold the eight-byte time, and the driver refuses instead of truncating it.
    EXPECT_EQ(CL(clGetEventProfilingInfo)(event, CL_PROFILING_COMMAND_END, sizeof(narrow), &narrow, nullptr),
              CL_INVALID_VALUE);

    cl_int err = 1;
    // The properties are 0, so this queue has no profiling. Its event is otherwise normal, which
    // isolates the missing flag as the reason for the refusal.
    cl_command_queue plain = CL(clCreateCommandQueue)(context_, device_, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    cl_event untimed = Launch(kernel, plain);
    EXPECT_EQ(CL(clGetEventProfilingInfo)(untimed, CL_PROFILING_COMMAND_START, sizeof(got), &got, nullptr),
              CL_PROFILING_INFO_NOT_AVAILABLE);
    EXPECT_EQ(CL(clGetEventProfilingInfo)(nullptr, CL_PROFILING_COMMAND_START, sizeof(got), &got, nullptr),
              CL_INVALID_EVENT);

    struct Case {
        cl_uint dim;
        std::vector<size_t> global;
        std::vector<size_t> local; // empty: none
        cl_int expected;
    };
    // The dimension must be from 1 to 3, and the global sizes present and above zero. In {6, 4}
    // with {4, 4}, 6 is not a multiple of 4. In {512, 2} with {512, 1} the division works out, so
    // the refusal there comes from the size of the group itself.
    const Case cases[] = {
        {0, {4}, {}, CL_INVALID_WORK_DIMENSION},   {4, {4, 4, 4, 4}, {}, CL_INVALID_WORK_DIMENSION},
        {2, {}, {}, CL_INVALID_GLOBAL_WORK_SIZE},  {2, {4, 0}, {}, CL_INVALID_GLOBAL_WORK_SIZE},
        {2, {6, 4}, {4, 4}, CL_INVALID_WORK_GROUP_SIZE}, {2, {512, 2}, {512, 1}, CL_INVALID_WORK_GROUP_SIZE},
        {2, {8, 8}, {4, 2}, CL_SUCCESS},           {3, {1, 1, 1}, {}, CL_SUCCESS},
    };
    for (const Case& c : cases) {
        const unsigned events = FakeClCreated("event");
        cl_event e = nullptr;
        // An empty vector is passed as a null pointer, which is how a row says that it gives no
        // sizes.
        EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, c.dim, nullptr, c.global.empty() ? nullptr : c.global.data(),
                                             c.local.empty() ? nullptr : c.local.data(), 0, nullptr, &e),
                  c.expected)
            << "dim " << c.dim << ", " << c.global.size() << " global sizes, " << c.local.size() << " local sizes";
        // A refused launch must not leave an event behind, so the count moves only in the two
        // accepted rows.
        EXPECT_EQ(FakeClCreated("event"), events + (c.expected == CL_SUCCESS ? 1U : 0U));
    }
    // Wait lists: counts and lists agree, events are alive.
    const size_t global[2] = {2, 2};
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 1, nullptr, nullptr),
              CL_INVALID_EVENT_WAIT_LIST);
    // The same pointer is passed before and after the event's release. It is accepted while the
    // event lives and refused once it is dead, so the list's contents are checked and not just its
    // shape.
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 1, &event, nullptr),
              CL_SUCCESS);
    EXPECT_EQ(CL(clReleaseEvent)(event), CL_SUCCESS);
    EXPECT_EQ(CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 1, &event, nullptr),
              CL_INVALID_EVENT_WAIT_LIST);
    EXPECT_EQ(CL(clWaitForEvents)(0, &untimed), CL_INVALID_VALUE);
}

TEST_F(FakeOpenclTest, ImagesAreValidatedAtCreation)
{
    // Small, unequal limits let the table step exactly one past each of them: 64 by 32 fits, while
    // 65 by 32 and 64 by 33 do not.
    FakeClSetImage2DMax(64, 32);
    struct Case {
        const char* what;
        cl_image_format format;
        cl_mem_object_type type;
        size_t width;
        size_t height;
        cl_uint mips;
        size_t rowPitch;
        cl_mem_flags flags;
        cl_int expected;
    };
    const cl_image_format rgbaHalf{CL_RGBA, CL_HALF_FLOAT};
    // Refused rows each break one rule, so the status tells which check answered. An unknown order
    // or type code is a bad descriptor, while a known format the driver does not provide gets a
    // status of its own. A pitch is refused because no host memory comes with it.
    const Case cases[] = {
        {"largest", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 64, 32, 0, 0, CL_MEM_READ_WRITE, CL_SUCCESS},
        {"too wide", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 65, 32, 0, 0, CL_MEM_READ_WRITE, CL_INVALID_IMAGE_SIZE},
        {"too high", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 64, 33, 0, 0, CL_MEM_READ_WRITE, CL_INVALID_IMAGE_SIZE},
        {"empty", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 0, 1, 0, 0, CL_MEM_READ_WRITE, CL_INVALID_IMAGE_SIZE},
        {"bad order", {0x7777, CL_HALF_FLOAT}, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 0, CL_MEM_READ_WRITE,
         CL_INVALID_IMAGE_FORMAT_DESCRIPTOR},
        {"bad type", {CL_RGBA, 0x7777}, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 0, CL_MEM_READ_WRITE,
         CL_INVALID_IMAGE_FORMAT_DESCRIPTOR},
        {"not offered", {CL_BGRA, CL_UNORM_INT8}, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 0, CL_MEM_READ_WRITE,
         CL_IMAGE_FORMAT_NOT_SUPPORTED},
        {"buffer type", rgbaHalf, CL_MEM_OBJECT_BUFFER, 4, 4, 0, 0, CL_MEM_READ_WRITE, CL_INVALID_IMAGE_DESCRIPTOR},
        {"mip levels", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 4, 4, 1, 0, CL_MEM_READ_WRITE, CL_INVALID_IMAGE_DESCRIPTOR},
        {"pitch, no host memory", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 64, CL_MEM_READ_WRITE,
         CL_INVALID_IMAGE_DESCRIPTOR},
        {"two access flags", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 0, CL_MEM_READ_WRITE | CL_MEM_READ_ONLY,
         CL_INVALID_VALUE},
        {"copy without host memory", rgbaHalf, CL_MEM_OBJECT_IMAGE2D, 4, 4, 0, 0, CL_MEM_COPY_HOST_PTR,
         CL_INVALID_HOST_PTR},
    };
    for (const Case& c : cases) {
        cl_image_desc desc{};
        desc.image_type = c.type;
        desc.image_width = c.width;
        desc.image_height = c.height;
        desc.num_mip_levels = c.mips;
        desc.image_row_pitch = c.rowPitch;
        cl_int err = 1;
        cl_mem mem = CL(clCreateImage)(context_, c.flags, &c.format, &desc, nullptr, &err);
        EXPECT_EQ(err, c.expected) << c.what;
        EXPECT_EQ(mem != nullptr, c.expected == CL_SUCCESS) << c.what;
        if (mem != nullptr) {
            // The accepted row is the largest image: 64 * 32 pixels of 8 bytes, or 16384 bytes.
            EXPECT_EQ(FakeClMemSize(mem), c.width * c.height * 8) << c.what;
            EXPECT_EQ(FakeClMemFlags(mem), c.flags) << c.what;
        }
    }
    cl_int err = 1;
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 4;
    desc.image_height = 4;
    EXPECT_EQ(CL(clCreateImage)(context_, CL_MEM_READ_WRITE, nullptr, &desc, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR);
    // The status still holds the format error from the call before. As a different code is
    // expected here, a call that failed to write it would be noticed.
    EXPECT_EQ(CL(clCreateImage)(context_, CL_MEM_READ_WRITE, &rgbaHalf, nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_IMAGE_DESCRIPTOR);
    // Only the one accepted image counts; the refused ones, including the two with null pointers,
    // add nothing.
    EXPECT_EQ(FakeClCreated("mem"), 1U);
}

TEST_F(FakeOpenclTest, ImageReadsCopyTheRegionRowByRow)
{
    // Width and height differ and neither is a power of two, so mixing up rows and columns or
    // rounding a pitch shows up as wrong bytes.
    constexpr size_t W = 13;
    constexpr size_t H = 7;
    constexpr size_t PIXEL = 8;
    cl_int err = 1;
    cl_mem image = Image(W, H, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(FakeClMemSize(image), W * H * PIXEL);
    std::mt19937 rng(7);
    std::vector<unsigned char> content(W * H * PIXEL);
    for (auto& byte : content) {
        byte = static_cast<unsigned char>(rng());
    }
    // Fills the image directly through the control interface. The reads below are thus checked
    // against content that did not depend on another transfer call.
    ASSERT_EQ(FakeClWriteMem(image, 0, content.data(), content.size()), content.size());

    struct Case {
        size_t origin[3];
        size_t region[3];
        size_t rowPitch;
        size_t slicePitch;
        cl_int expected;
    };
    // The third row reads the very last pixel, at (12, 6). The fourth uses a pitch of 37 bytes for
    // rows of 32, so the pitch need not be a multiple of the pixel size. Among the refused rows,
    // origin 1 plus height 7 passes the last line, a pitch of 8 is too short for two pixels, and a
    // 2D image takes no slice pitch.
    const Case cases[] = {
        {{0, 0, 0}, {W, H, 1}, 0, 0, CL_SUCCESS},
        {{3, 2, 0}, {5, 4, 1}, 0, 0, CL_SUCCESS},
        {{12, 6, 0}, {1, 1, 1}, 16, 0, CL_SUCCESS},
        {{1, 1, 0}, {4, 3, 1}, 4 * PIXEL + 5, 0, CL_SUCCESS},
        {{0, 0, 0}, {W + 1, 1, 1}, 0, 0, CL_INVALID_VALUE},
        {{0, 1, 0}, {W, H, 1}, 0, 0, CL_INVALID_VALUE},
        {{0, 0, 1}, {1, 1, 1}, 0, 0, CL_INVALID_VALUE},
        {{0, 0, 0}, {1, 1, 2}, 0, 0, CL_INVALID_VALUE},
        {{0, 0, 0}, {2, 1, 1}, PIXEL, 0, CL_INVALID_VALUE},
        {{0, 0, 0}, {1, 1, 1}, 0, 64, CL_INVALID_VALUE},
        {{0, 0, 0}, {0, 1, 1}, 0, 0, CL_INVALID_VALUE},
    };
    constexpr unsigned char SENTINEL = 0xA5;
    for (const Case& c : cases) {
        const std::string what = "origin (" + std::to_string(c.origin[0]) + "," + std::to_string(c.origin[1]) + "," +
                                 std::to_string(c.origin[2]) + ") region (" + std::to_string(c.region[0]) + "," +
                                 std::to_string(c.region[1]) + "," + std::to_string(c.region[2]) + ") pitch " +
                                 std::to_string(c.rowPitch);
        // A row pitch of 0 means tightly packed rows. The test needs the real value to locate each
        // output byte.
        const size_t pitch = c.rowPitch == 0 ? c.region[0] * PIXEL : c.rowPitch;
        // Adds one spare row and 64 bytes, so a write past the region lands in memory that is
        // checked. A 5 by 4 region has a pitch of 40 and gets 40 * 5 + 64 = 264 bytes.
        std::vector<unsigned char> out(pitch * (c.region[1] + 1) + 64, SENTINEL);
        EXPECT_EQ(CL(clEnqueueReadImage)(queue_, image, CL_TRUE, c.origin, c.region, c.rowPitch, c.slicePitch,
                                         out.data(), 0, nullptr, nullptr),
                  c.expected)
            << what;
        if (c.expected != CL_SUCCESS) {
            // A refused read must not have copied part of the region before it noticed the error.
            EXPECT_EQ(std::count(out.begin(), out.end(), SENTINEL), static_cast<long>(out.size())) << what;
            continue;
        }
        // Pixel (x, y) of the image sits at byte (y * W + x) * 8.
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t y = i / pitch;
            const size_t x = i % pitch;
            // Bytes between the end of the region and the pitch count as outside. With the pitch
            // of 37, bytes 32 to 36 of each row must keep the sentinel.
            const bool inside = y < c.region[1] && x < c.region[0] * PIXEL;
            const unsigned char want =
                inside ? content[((c.origin[1] + y) * W + c.origin[0]) * PIXEL + x] : SENTINEL;
            ASSERT_EQ(out[i], want) << what << ": first mismatch at byte " << i;
        }
    }
    EXPECT_EQ(FakeClLastTransferBlocking(), 1);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {1, 1, 1};
    unsigned char pixel[PIXEL];
    EXPECT_EQ(CL(clEnqueueReadImage)(queue_, Buffer(64), CL_TRUE, origin, region, 0, 0, pixel, 0, nullptr, nullptr),
              CL_INVALID_MEM_OBJECT);
}

TEST_F(FakeOpenclTest, BufferTransfersMoveBytesWithinBounds)
{
    constexpr size_t N = 257;
    std::mt19937 rng(11);
    // Holds what the driver's buffer should contain. It follows each accepted write, so a later
    // read can be compared with the sum of all writes so far.
    std::vector<unsigned char> reference(N);
    for (auto& byte : reference) {
        byte = static_cast<unsigned char>(rng());
    }
    cl_int err = 1;
    cl_mem buffer = CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, N, reference.data(), &err);
    ASSERT_EQ(err, CL_SUCCESS);

    struct Case {
        bool write;
        size_t offset;
        size_t size;
        cl_int expected;
    };
    // Rows build on each other: a full write, then one over bytes 100 to 156, then a read of bytes
    // 3 to 202 that spans old and new content. In the last row SIZE_MAX + 2 wraps round to 1, so a
    // bounds check that simply adds offset and size would let it through.
    const Case cases[] = {
        {true, 0, N, CL_SUCCESS},        {true, 100, 57, CL_SUCCESS},   {false, 3, 200, CL_SUCCESS},
        {false, 0, N, CL_SUCCESS},       {true, N - 1, 2, CL_INVALID_VALUE}, {false, N, 1, CL_INVALID_VALUE},
        {false, 0, 0, CL_INVALID_VALUE}, {true, SIZE_MAX, 2, CL_INVALID_VALUE},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.write ? "write" : "read") + " offset " + std::to_string(c.offset) +
                                 " size " + std::to_string(c.size);
        std::vector<unsigned char> host(c.size < N ? c.size : N);
        // Random content also goes into the read destinations, so bytes the driver fails to
        // deliver do not pass for the expected ones.
        for (auto& byte : host) {
            byte = static_cast<unsigned char>(rng());
        }
        const std::vector<unsigned char> sent = host;
        const cl_int status =
            c.write ? CL(clEnqueueWriteBuffer)(queue_, buffer, CL_TRUE, c.offset, c.size, host.data(), 0, nullptr,
                                               nullptr)
                    : CL(clEnqueueReadBuffer)(queue_, buffer, CL_TRUE, c.offset, c.size, host.data(), 0, nullptr,
                                              nullptr);
        ASSERT_EQ(status, c.expected) << what;
        if (status != CL_SUCCESS) {
            // Holds for both directions: a refused read has not written to the host memory, and a
            // refused write has not altered its source.
            EXPECT_EQ(host, sent) << what;
            continue;
        }
        if (c.write) {
            // Done after the status check, so refused writes leave the reference as it was.
            std::copy(sent.begin(), sent.end(), reference.begin() + static_cast<long>(c.offset));
        } else {
            for (size_t i = 0; i < c.size; ++i) {
                ASSERT_EQ(host[i], reference[c.offset + i]) << what << ": first mismatch at byte " << i;
            }
        }
    }
    unsigned char byte = 0;
    EXPECT_EQ(CL(clEnqueueReadBuffer)(queue_, buffer, CL_FALSE, 0, 1, &byte, 0, nullptr, nullptr), CL_SUCCESS);
    // The flag of the latest transfer is recorded as given: 0 here, after the blocking transfers
    // of the table.
    EXPECT_EQ(FakeClLastTransferBlocking(), 0);
    EXPECT_EQ(CL(clEnqueueReadBuffer)(queue_, buffer, CL_TRUE, 0, 1, nullptr, 0, nullptr, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE, 0, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_BUFFER_SIZE);
    // Host memory is given without a flag that says what to do with it, which is refused just like
    // the flag without the memory.
    EXPECT_EQ(CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE, 8, &byte, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_HOST_PTR);
    cl_mem image = Image(1, 1, &err);
    EXPECT_EQ(CL(clEnqueueWriteBuffer)(queue_, image, CL_TRUE, 0, 1, &byte, 0, nullptr, nullptr),
              CL_INVALID_MEM_OBJECT);
}

TEST_F(FakeOpenclTest, CountsStayExactAcrossThreads)
{
    // The threads share the context, queue and kernel, while each round has its own buffer and
    // event. The driver's tables and counters are thus what they contend for.
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 150;
    cl_kernel kernel = Kernel();
    std::vector<std::thread> threads;
    // Each thread writes its own int, so no lock is needed. The checks on them run in the main
    // thread after the join.
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < ROUNDS; ++r) {
                cl_int err = 1;
                cl_mem mem = CL(clCreateBuffer)(context_, CL_MEM_READ_WRITE, sizeof(int), nullptr, &err);
                // ROUNDS is below 1000, so the number is unique across threads: thread 3 in round
                // 20 sends 3020. Reading back another value would reveal buffers mixed up between
                // threads.
                const int sent = t * 1000 + r;
                int back = -1;
                cl_event event = nullptr;
                const size_t global[2] = {1, 1};
                // The chain stops at its first failing step, and the releases come last. A failed
                // round therefore also leaves objects unreleased and shows up in the totals below.
                const bool ok =
                    err == CL_SUCCESS &&
                    CL(clEnqueueWriteBuffer)(queue_, mem, CL_TRUE, 0, sizeof(int), &sent, 0, nullptr, nullptr) ==
                        CL_SUCCESS &&
                    CL(clEnqueueReadBuffer)(queue_, mem, CL_TRUE, 0, sizeof(int), &back, 0, nullptr, nullptr) ==
                        CL_SUCCESS &&
                    back == sent &&
                    CL(clEnqueueNDRangeKernel)(queue_, kernel, 2, nullptr, global, nullptr, 0, nullptr, &event) ==
                        CL_SUCCESS &&
                    CL(clReleaseEvent)(event) == CL_SUCCESS && CL(clReleaseMemObject)(mem) == CL_SUCCESS;
                failures[t] += ok ? 0 : 1;
            }
        });
    }
    for (auto& thread : threads) {
        // The counters and the failure slots are read after this, when no thread can still change
        // them.
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // Eight threads of 150 rounds make 1200. The totals are absolute because SetUp reset the
    // counters and this test creates no other buffers or events.
    const unsigned total = THREADS * ROUNDS;
    EXPECT_EQ(FakeClCreated("mem"), total);
    EXPECT_EQ(FakeClReleased("mem"), total);
    EXPECT_EQ(FakeClCreated("event"), total);
    EXPECT_EQ(FakeClLive("event"), 0U);
    EXPECT_EQ(FakeClCallCount("clEnqueueWriteBuffer"), total);
    EXPECT_EQ(FakeClBadReleases(), 0U);
}

// A call made from a thread-local destructor that runs after the driver's
// own (made before the thread's first call, so destroyed after it) is what
// a driver with per-thread state cannot take: it is counted; calls made
// while that state lives are not.
TEST_F(FakeOpenclTest, CallsAfterTheThreadsStateAreCounted)
{
    struct LateCaller {
        // Set once the thread has passed the declaration; the destructor makes its call only then.
        bool armed = false;
        ~LateCaller()
        {
            cl_uint count = 0;
            if (armed) {
                (void)CL(clGetPlatformIDs)(0, nullptr, &count);
            }
        }
    };
    // Taken as a baseline, so the checks below look at what these two threads add.
    const unsigned before = FakeClCallsAfterThreadState();
    std::thread early([] {
        // Reaching this line registers the destructor before the driver has any state for this
        // thread. Thread-local objects are destroyed in reverse order, so the late call comes
        // after that state is gone.
        static thread_local LateCaller late;
        late.armed = true;
        cl_uint count = 0;
        EXPECT_EQ(CL(clGetPlatformIDs)(0, nullptr, &count), CL_SUCCESS);
    });
    // The join returns after the thread's local destructors have run, so the late call is already
    // included in the count read next.
    early.join();
    EXPECT_EQ(FakeClCallsAfterThreadState(), before + 1);
    std::thread inTime([] {
        cl_uint count = 0;
        // The first driver call comes before the declaration, the reverse of the other thread. The
        // late call then finds the driver's state still alive, and the count stays at before + 1.
        EXPECT_EQ(CL(clGetPlatformIDs)(0, nullptr, &count), CL_SUCCESS);
        static thread_local LateCaller late;
        late.armed = true;
    });
    inTime.join();
    EXPECT_EQ(FakeClCallsAfterThreadState(), before + 1) << "made after the driver's state: destroyed before it";
}

#endif // !FAKE_OPENCL_PARTIAL

} // namespace
