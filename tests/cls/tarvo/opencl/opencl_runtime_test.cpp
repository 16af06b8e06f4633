// The context, memory and kernel managers on the default fake driver: one
// GPU with cl_khr_fp16. The whole process shares one context.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "fake_cl_control.h"
#include "infra/log/ai_log.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"

namespace {

using cltest::CheckFailed;
using cltest::Dump;
using cltest::LoggedOnce;
using cltest::RandomBytes;
using cltest::Said;
using tarvo::clBuffer;
using tarvo::clImage;
using tarvo::OpenclContextMngr;
using tarvo::OpenclKernelMngr;
using tarvo::OpenclMemoryMngr;

// Limits given to the fake device before the context is first built. GetMaxImageShape is compared
// with them by name, but the log texts expected in CompleteOnTheFirstGpu spell out 16384 and 8192,
// so a change here needs the same change there. The width must also stay below the 70000 that
// AnImageBeyondTheDeviceLimitIsNamedAgainstIt uses.
constexpr size_t MAX_WIDTH = 16384;
constexpr size_t MAX_HEIGHT = 8192;

// Written by MakeContext and read by CompleteOnTheFirstGpu. The context is built once per process,
// before that test could start a capture of its own, so the records are kept here.
std::vector<platform::HiLogRecord> g_constructionRecords;

// Prepares the process-wide state the tests share: it sets the device limits, builds the context
// while recording its log, then settles on the log level the tests expect. The tests compare
// counters by difference because that state carries over from one test to the next.
class RuntimeEnvironment : public cltest::FakeDriverEnvironment {
public:
    // AtExit runs while the base class is not yet constructed, so it has to stay static: calling a
    // non-static member at this point would be undefined behaviour.
    RuntimeEnvironment() : cltest::FakeDriverEnvironment(AtExit()) {}

protected:
    static cltest::ExitExpectations AtExit()
    {
        cltest::ExitExpectations atExit;
        atExit.badReleases = 1; // the release of a never-allocated buffer, below
        return atExit;
    }

    void MakeContext() override
    {
        // The limits and the DEBUG level both come before the first GetContext. Set later, the
        // limits would miss the context's construction, and the two image-size lines, logged at
        // DEBUG, would not be captured.
        FakeClSetImage2DMax(MAX_WIDTH, MAX_HEIGHT);
        AI_Log_SetLevel("TARVO", AI_LOG_DEBUG);
        platform::HiLogCapture capture;
        (void)OpenclContextMngr::GetInstance().GetContext(); // first use: constructs everything
        g_constructionRecords = capture.Take();
        // INFO suits the tests below: they look for INFO lines such as those of LogImageRefused,
        // and several compare the exact number of records, which extra DEBUG lines would upset.
        AI_Log_SetLevel("TARVO", AI_LOG_INFO);
    }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS, which is when
// GoogleTest needs to know its environments. GoogleTest takes ownership of the object, so it must
// not be deleted here.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

// The source text the embedded table holds for `program`.
std::string EmbeddedText(const std::string& program)
{
    for (const tarvo::OpenclProgramText& text : tarvo::OPENCL_PROGRAM_TEXTS) {
        if (program == text.name) {
            // Built from pointer and length, so the result does not depend on a terminating zero
            // in the table.
            return std::string(text.text, text.size);
        }
    }
    // An unknown name gives an empty string, which makes the caller's comparison with a non-empty
    // source fail.
    return "";
}

// A read-write memory object of `bytes` bytes, as the driver holds it.
void ExpectDriverObject(cl_mem mem, size_t bytes)
{
    // Both comparisons are exact: a driver object with padding, or with one more flag beside
    // read-write, fails as well.
    EXPECT_EQ(FakeClMemSize(mem), bytes);
    EXPECT_EQ(FakeClMemFlags(mem), static_cast<cl_mem_flags>(CL_MEM_READ_WRITE));
}

// Checks the one shared context rather than a new one. The managers are singletons, so the live
// counts of one context and one queue have to hold whatever other tests ran before.
TEST(FakeContextTest, CompleteOnTheFirstGpu)
{
    OpenclContextMngr& mngr = OpenclContextMngr::GetInstance();
    EXPECT_NE(mngr.GetContext(), nullptr);
    EXPECT_NE(mngr.GetDevice(), nullptr);
    EXPECT_NE(mngr.GetCommandQueue(), nullptr);
    EXPECT_TRUE(mngr.SupportsFp16());
    // Compared as a whole value, so a query for GPU combined with another device type would fail.
    EXPECT_EQ(FakeClLastDeviceType(), CL_DEVICE_TYPE_GPU);
    // The pair is width first, then height; the two limits differ, so swapped values show.
    EXPECT_EQ(mngr.GetMaxImageShape(), std::make_pair(uint32_t(MAX_WIDTH), uint32_t(MAX_HEIGHT)));
    EXPECT_EQ(FakeClLive("context"), 1U);
    EXPECT_EQ(FakeClLive("queue"), 1U);
    // In order (no out-of-order flag) and timed.
    EXPECT_EQ(FakeClQueueProperties(mngr.GetCommandQueue()),
        static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));

    const auto& records = g_constructionRecords;
    EXPECT_TRUE(LoggedOnce(records,
        Said(cltest::DEBUG, cltest::CONTEXT, "OpenclContextMngr", "CL_DEVICE_IMAGE2D_MAX_WIDTH: 16384")));
    EXPECT_TRUE(LoggedOnce(records,
        Said(cltest::DEBUG, cltest::CONTEXT, "OpenclContextMngr", "CL_DEVICE_IMAGE2D_MAX_HEIGHT: 8192")));
    // Building the context on a complete driver must log nothing at WARN or above. The records are
    // those saved by MakeContext, since the construction cannot be repeated here.
    for (const auto& record : records) {
        EXPECT_LT(record.level, cltest::WARN) << record.text;
    }
}

// Follows one image through allocation, a refused read, a full read and release. The capture spans
// the whole sequence, so the final record count also shows that the successful calls log nothing.
TEST(FakeMemoryTest, ImageAllocationAndReadBack)
{
    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    platform::HiLogCapture capture;
    clImage image;
    // The streamed Dump is evaluated only if the assertion fails. That matters because Take
    // empties the capture, and the records are still needed further down.
    ASSERT_EQ(mem.AllocImage2D({224, 56}, image), vexa::SUCCESS) << Dump(capture.Take());
    EXPECT_NE(image.mem, nullptr);
    EXPECT_EQ(image.shape, (std::vector<unsigned int>{224, 56}));
    // RGBA half: 8 bytes a pixel, as the driver sized it.
    constexpr size_t BYTES = 224 * 56 * 8;
    // 224 * 56 = 12544 pixels, times 8 is 100352 bytes.
    ExpectDriverObject(image.mem, BYTES);

    const std::vector<unsigned char> pixels = RandomBytes(BYTES, 551);
    // The pixels are put in through the fake driver and not through the manager, so the read below
    // is checked against an independent source.
    ASSERT_EQ(FakeClWriteMem(image.mem, 0, pixels.data(), BYTES), BYTES);

    constexpr unsigned char SENTINEL = 0x5A;
    // One byte longer than the image: the last one, at index 100352, must still hold the sentinel
    // after a full read, which shows that nothing is written past the end.
    std::vector<unsigned char> data(BYTES + 1, SENTINEL);
    const unsigned callsBefore = FakeClCallCount("clEnqueueReadImage");
    // A destination of 100351 bytes is one too few. The size check has to refuse it before the
    // driver is called, and the buffer must stay entirely sentinel.
    EXPECT_EQ(mem.ReadImage2D(image, data.data(), BYTES - 1), vexa::FAILURE);
    EXPECT_EQ(FakeClCallCount("clEnqueueReadImage"), callsBefore) << "nothing is read into a short destination";
    EXPECT_EQ(data, std::vector<unsigned char>(BYTES + 1, SENTINEL));
    EXPECT_EQ(mem.ReadImage2D(image, data.data(), BYTES), vexa::SUCCESS);
    EXPECT_EQ(FakeClCallCount("clEnqueueReadImage"), callsBefore + 1);
    // The bytes are compared right after the call returns, so the transfer must have finished by
    // then.
    EXPECT_TRUE(FakeClLastTransferBlocking());
    // The whole image, rows packed one after another.
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i], i < BYTES ? pixels[i] : SENTINEL) << "first mismatch at byte " << i;
    }
    auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, CheckFailed(cltest::MEMORY, "ReadImage2D", "imageSize <= size")));
    // The single record belongs to the short read.
    EXPECT_EQ(records.size(), 1U) << Dump(records);

    // The driver's counters run for the whole process, so the release is measured as a difference.
    const unsigned releasedBefore = FakeClReleased("mem");
    EXPECT_EQ(mem.FreeImage2D(image), vexa::SUCCESS);
    EXPECT_EQ(FakeClReleased("mem"), releasedBefore + 1);
    // FreeImage2D does not clear the handle, so a non-null mem does not mean the image is alive,
    // and the caller must not use or free it again.
    EXPECT_NE(image.mem, nullptr) << "the record keeps its (now stale) handle";
}

TEST(FakeMemoryTest, ReadImageSizeIsNotFooledByAWrappingProduct)
{
    // 65536 x 8192 x 8 bytes is exactly 2^32: zero in 32-bit arithmetic.
    struct Case {
        std::vector<unsigned int> shape;
        std::string message;
    };
    // The second product is 2^17 * 2^14 * 2^3 = 2^34, which also wraps to zero in 32 bits. A
    // wrapped size of 0 would pass the check against the 64-byte destination. The last two shapes
    // must be refused on their length, before an entry that does not exist is read.
    const Case cases[] = {
        {{65536, 8192}, "imageSize <= size"},
        {{131072, 16384}, "imageSize <= size"},
        {{}, "image.shape.size() == 2"},
        {{16}, "image.shape.size() == 2"},
    };
    for (const Case& c : cases) {
        platform::HiLogCapture capture;
        clImage image; // never allocated: nothing may reach the driver
        // The shape is set by hand on a record without a memory object, so the checks in
        // ReadImage2D are exercised without allocating anything.
        image.shape = c.shape;
        unsigned char data[64] = {0};
        const unsigned callsBefore = FakeClCallCount("clEnqueueReadImage");
        EXPECT_EQ(OpenclMemoryMngr::GetInstance().ReadImage2D(image, data, sizeof(data)), vexa::FAILURE);
        EXPECT_EQ(FakeClCallCount("clEnqueueReadImage"), callsBefore);
        auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, CheckFailed(cltest::MEMORY, "ReadImage2D", c.message)))
            << "shape size " << c.shape.size();
    }
}

TEST(FakeMemoryTest, AllocImageWantsExactlyTwoShapeEntries)
{
    const std::vector<std::vector<unsigned int>> shapes = {{}, {224}, {224, 56, 1}, {1, 224, 56, 1}};
    unsigned char owner = 0;
    // The address of a local serves as a recognisable non-null handle. It is only compared: the
    // calls must fail before a handle reaches the driver.
    const cl_mem before = reinterpret_cast<cl_mem>(&owner);
    for (const std::vector<unsigned int>& shape : shapes) {
        SCOPED_TRACE("shape size " + std::to_string(shape.size()));
        platform::HiLogCapture capture;
        clImage image;
        image.mem = before;
        // {3, 5} matches none of the shapes under test, so an assignment made before the length
        // check would show.
        image.shape = {3, 5};
        const unsigned createsBefore = FakeClCallCount("clCreateImage");
        EXPECT_EQ(OpenclMemoryMngr::GetInstance().AllocImage2D(shape, image), vexa::FAILURE);
        EXPECT_EQ(FakeClCallCount("clCreateImage"), createsBefore);
        EXPECT_EQ(image.mem, before) << "the record is not touched";
        EXPECT_EQ(image.shape, (std::vector<unsigned int>{3, 5}));
        EXPECT_TRUE(LoggedOnce(capture.Take(), CheckFailed(cltest::MEMORY, "AllocImage2D", "shape.size() == 2")));
    }
}

// The device's largest image as the context found it, "WIDTHxHEIGHT".
std::string LimitText()
{
    const auto limit = tarvo::OpenclContextMngr::GetInstance().GetMaxImageShape();
    return std::to_string(limit.first) + "x" + std::to_string(limit.second);
}

// The device's largest allocation, read from the driver as the plug-in does.
std::string MaxAllocText()
{
    // If the query fails, limit stays 0 and the text becomes "0". EXPECT is used because the
    // ASSERT macros return without a value and cannot stand in a function that returns a string.
    cl_ulong limit = 0;
    EXPECT_EQ(clGetDeviceInfo(tarvo::OpenclContextMngr::GetInstance().GetDevice(), CL_DEVICE_MAX_MEM_ALLOC_SIZE,
                  sizeof(limit), &limit, nullptr),
        CL_SUCCESS);
    return std::to_string(limit);
}

TEST(FakeMemoryTest, AnImageBeyondTheDeviceLimitIsNamedAgainstIt)
{
    platform::HiLogCapture capture;
    clImage image;
    // Only the width is out of range: 70000 is above 16384, while 8 is well within 8192. The
    // request passes the manager's shape check and is refused by the driver, hence the "err ==
    // CL_SUCCESS" record.
    EXPECT_EQ(OpenclMemoryMngr::GetInstance().AllocImage2D({70000, 8}, image), vexa::FAILURE);
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, CheckFailed(cltest::MEMORY, "AllocImage2D", "err == CL_SUCCESS")));
    // The closing words "and this one is larger" belong to a request that really exceeds the
    // limit. DriverFailuresTakeTheFailurePath expects the same line without them for an 8x8 image.
    EXPECT_TRUE(LoggedOnce(records, Said(cltest::INFO, cltest::MEMORY, "LogImageRefused",
        "image 70000x8 (width x height) not allocated: clCreateImage failed with CL_INVALID_IMAGE_SIZE (-40); the "
        "device's largest 2-D image is " + LimitText() + ", and this one is larger")));
    EXPECT_EQ(records.size(), 2U) << Dump(records);
}

TEST(FakeMemoryTest, ABufferBeyondTheDeviceLimitIsNamedAgainstIt)
{
    platform::HiLogCapture capture;
    clBuffer buffer;
    // 0x80000000 is 2^31 = 2147483648. It fits an unsigned 32-bit size but not a signed one, so
    // the number in the expected text also shows that it is not printed as negative.
    EXPECT_EQ(OpenclMemoryMngr::GetInstance().AllocCLBuffer(0x80000000U, buffer), vexa::FAILURE);
    const auto records = capture.Take();
    EXPECT_TRUE(LoggedOnce(records, Said(cltest::ERROR, cltest::MEMORY, "AllocCLBuffer", "OpenclCreateBuffer failed")));
    EXPECT_TRUE(LoggedOnce(records, Said(cltest::INFO, cltest::MEMORY, "LogBufferRefused",
        "buffer of 2147483648 bytes not allocated: clCreateBuffer failed with CL_INVALID_BUFFER_SIZE (-61); the "
        "device's largest allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is " + MaxAllocText() +
        " bytes, and this one is larger")));
    EXPECT_EQ(records.size(), 2U) << Dump(records);
}

// Writes and reads back a buffer of 1000 bytes. The size given to ReadCLBuffer is the capacity of
// the destination, while the number of bytes copied comes from the buffer record.
TEST(FakeMemoryTest, BufferRoundTripCopiesOnlyTheBufferSize)
{
    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    constexpr unsigned SIZE = 1000;
    clBuffer buffer;
    ASSERT_EQ(mem.AllocCLBuffer(SIZE, buffer), vexa::SUCCESS);
    EXPECT_EQ(buffer.size, SIZE);
    ExpectDriverObject(buffer.mem, SIZE);

    const std::vector<unsigned char> source = RandomBytes(SIZE, 20240607);
    ASSERT_EQ(mem.WriteCLBuffer(buffer, source.data()), vexa::SUCCESS);
    EXPECT_TRUE(FakeClLastTransferBlocking());

    constexpr unsigned char SENTINEL = 0xA5;
    // The target holds 1024 bytes. The 24 beyond the buffer's size must keep the sentinel,
    // although the call is told that all 1024 are available.
    std::vector<unsigned char> target(SIZE + 24, SENTINEL);
    ASSERT_EQ(mem.ReadCLBuffer(buffer, target.data(), static_cast<unsigned>(target.size())), vexa::SUCCESS);
    EXPECT_TRUE(FakeClLastTransferBlocking());
    for (size_t i = 0; i < target.size(); ++i) {
        const unsigned char expected = i < SIZE ? source[i] : SENTINEL;
        ASSERT_EQ(target[i], expected) << "first mismatch at byte " << i;
    }

    platform::HiLogCapture capture;
    const unsigned readsBefore = FakeClCallCount("clEnqueueReadBuffer");
    // 999 bytes cannot hold the 1000 of the buffer, so the call is refused without a driver read.
    EXPECT_EQ(mem.ReadCLBuffer(buffer, target.data(), SIZE - 1), vexa::FAILURE);
    EXPECT_EQ(FakeClCallCount("clEnqueueReadBuffer"), readsBefore);
    EXPECT_TRUE(LoggedOnce(capture.Take(), CheckFailed(cltest::MEMORY, "ReadCLBuffer", "clbuffer.size <= size")));
    EXPECT_EQ(mem.FreeCLBuffer(buffer), vexa::SUCCESS);
}

// Each case makes one driver entry point fail once and checks the returned status, what is left in
// the caller's record, and the log. The end of the test covers releases, which report success even
// when the driver refuses them.
TEST(FakeMemoryTest, DriverFailuresTakeTheFailurePath)
{
    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    const std::vector<unsigned int> oldShape = {7, 9};
    clBuffer live;
    // The live objects are allocated before a failure is set up, so the read and write cases have
    // valid targets.
    ASSERT_EQ(mem.AllocCLBuffer(64, live), vexa::SUCCESS);
    clImage liveImage;
    ASSERT_EQ(mem.AllocImage2D({4, 4}, liveImage), vexa::SUCCESS);
    // Large enough for both read cases: the 4x4 image needs 4 * 4 * 8 = 128 bytes and the buffer
    // 64. The size checks therefore pass and the calls reach the failing driver entry point.
    unsigned char data[256] = {0};

    // The functions capture the test's locals by reference, so a Case must not outlive them. A
    // non-empty reason means that a second, INFO record is expected from reasonFunction; an empty
    // one means that the error stands alone.
    struct Case {
        const char* entryPoint;
        cl_int code;
        std::function<uint32_t()> call;
        std::function<void()> checkRecord;
        cltest::Expected message;
        std::string reason = ""; // the info line beside it, when there is one
        const char* reasonFunction = "LogImageRefused";
    };
    // Records start with a stand-in handle, so that storing the driver's
    // (null) result shows.
    const cl_mem standIn = reinterpret_cast<cl_mem>(&data);
    clImage image;
    image.mem = standIn;
    // The old shape and the size 77 differ from what the failing calls ask for (8x8 and 32), so a
    // record updated despite the failure is noticed.
    image.shape = oldShape;
    clBuffer buffer;
    buffer.mem = standIn;
    buffer.size = 77;
    const Case cases[] = {
        {"clCreateImage", CL_INVALID_IMAGE_SIZE, [&] { return mem.AllocImage2D({8, 8}, image); },
            [&] {
                EXPECT_EQ(image.mem, nullptr) << "holds what the driver returned";
                EXPECT_EQ(image.shape, oldShape);
            },
            CheckFailed(cltest::MEMORY, "AllocImage2D", "err == CL_SUCCESS"),
            "image 8x8 (width x height) not allocated: clCreateImage failed with CL_INVALID_IMAGE_SIZE (-40); the "
            "device's largest 2-D image is " + LimitText()},
        {"clEnqueueReadImage", CL_OUT_OF_RESOURCES, [&] { return mem.ReadImage2D(liveImage, data, sizeof(data)); },
            [] {}, CheckFailed(cltest::MEMORY, "ReadImage2D", "err == CL_SUCCESS")},
        {"clCreateBuffer", CL_INVALID_BUFFER_SIZE, [&] { return mem.AllocCLBuffer(32, buffer); },
            [&] {
                EXPECT_EQ(buffer.mem, nullptr) << "holds what the driver returned";
                EXPECT_EQ(buffer.size, 77U) << "size only set by a successful allocation";
            },
            Said(cltest::ERROR, cltest::MEMORY, "AllocCLBuffer", "OpenclCreateBuffer failed"),
            "buffer of 32 bytes not allocated: clCreateBuffer failed with CL_INVALID_BUFFER_SIZE (-61); the device's "
            "largest allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is " + MaxAllocText() + " bytes",
            "LogBufferRefused"},
        {"clEnqueueWriteBuffer", CL_INVALID_MEM_OBJECT, [&] { return mem.WriteCLBuffer(live, data); }, [] {},
            Said(cltest::ERROR, cltest::MEMORY, "WriteCLBuffer", "OpenclEnqueueWriteBuffer failed")},
        {"clEnqueueReadBuffer", CL_OUT_OF_HOST_MEMORY, [&] { return mem.ReadCLBuffer(live, data, sizeof(data)); },
            [] {}, Said(cltest::ERROR, cltest::MEMORY, "ReadCLBuffer", "OpenclEnqueueReadBuffer failed -6")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entryPoint);
        platform::HiLogCapture capture;
        // Set up directly before the call, so that the next use of the entry point is the one made
        // by c.call().
        FakeClFailCall(c.entryPoint, 1, c.code);
        EXPECT_EQ(c.call(), vexa::FAILURE);
        c.checkRecord();
        auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, c.message));
        // One record for the error, and a second when the case names a reason.
        EXPECT_EQ(records.size(), c.reason.empty() ? 1U : 2U) << Dump(records);
        if (!c.reason.empty()) {
            EXPECT_TRUE(LoggedOnce(records, Said(cltest::INFO, cltest::MEMORY, c.reasonFunction, c.reason)));
        }
    }

    // A refused release is not reported: the record's owner cannot do anything about it.
    FakeClFailCall("clReleaseMemObject", 1, CL_INVALID_MEM_OBJECT);
    // A copy of the record with the same handle. The driver refuses this first release, so the
    // object survives and the next call, through live, really releases it.
    clBuffer refused = live;
    EXPECT_EQ(mem.FreeCLBuffer(refused), vexa::SUCCESS);
    EXPECT_EQ(mem.FreeCLBuffer(live), vexa::SUCCESS);
    EXPECT_EQ(mem.FreeImage2D(liveImage), vexa::SUCCESS);

    // Never allocated: the null handle still goes to the driver, which refuses it.
    const unsigned badBefore = FakeClBadReleases();
    const unsigned callsBefore = FakeClCallCount("clReleaseMemObject");
    // This is the one bad release that AtExit announces; another test that lets the driver refuse
    // a handle in this way changes that total.
    clBuffer never;
    EXPECT_EQ(mem.FreeCLBuffer(never), vexa::SUCCESS);
    EXPECT_EQ(FakeClCallCount("clReleaseMemObject"), callsBefore + 1);
    EXPECT_EQ(FakeClBadReleases(), badBefore + 1);
}

// The first three kernels share the program "upsample" and the fourth comes from "buffer2image",
// so five requests cost two builds. The counts assume that no earlier test in the process has
// asked for these kernels; ArgumentsLaunchesAndProfiling, which also needs "upsample", is defined
// further down.
TEST(FakeKernelTest, ProgramsAreBuiltOncePerProcessAndKernelsAreNot)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    const unsigned buildsBefore = FakeClBuildCount();
    const unsigned createsBefore = FakeClCallCount("clCreateProgramWithSource");

    cl_kernel bilinear = nullptr;
    cl_kernel alignCorners = nullptr;
    cl_kernel alignCornersFloat = nullptr;
    ASSERT_EQ(kernels.GetKernel("Bilinear", bilinear), vexa::SUCCESS);
    // The length is checked against the program map and the text against the embedded table, so
    // the two have to agree.
    EXPECT_EQ(FakeClLastSourceLength(), tarvo::g_opencl_program_map.at("upsample").size());
    EXPECT_EQ(FakeClLastSource(), EmbeddedText("upsample"));
    EXPECT_TRUE(FakeClLastSourceNulTerminated());
    EXPECT_EQ(FakeClLastBuildOptions(), nullptr) << "a device with cl_khr_fp16 builds without options";
    ASSERT_EQ(kernels.GetKernel("BilinearAlignCorners", alignCorners), vexa::SUCCESS);
    ASSERT_EQ(kernels.GetKernel("BilinearAlignCornersFloat", alignCornersFloat), vexa::SUCCESS);
    EXPECT_EQ(FakeClBuildCount(), buildsBefore + 1) << "one \"upsample\" for all three";
    EXPECT_NE(bilinear, alignCorners);
    EXPECT_NE(alignCorners, alignCornersFloat);
    EXPECT_STREQ(FakeClKernelName(bilinear), "Bilinear");
    EXPECT_STREQ(FakeClKernelName(alignCorners), "BilinearAlignCorners");
    EXPECT_STREQ(FakeClKernelName(alignCornersFloat), "BilinearAlignCornersFloat");

    cl_kernel first = nullptr;
    cl_kernel second = nullptr;
    ASSERT_EQ(kernels.GetKernel("NCHWBufferToImage", first), vexa::SUCCESS);
    EXPECT_EQ(FakeClLastSourceLength(), EmbeddedText("buffer2image").size());
    ASSERT_EQ(kernels.GetKernel("NCHWBufferToImage", second), vexa::SUCCESS);
    // The same name gives a new handle each time. A cl_kernel carries its own argument values, so
    // two users sharing one would overwrite each other's.
    EXPECT_NE(first, second);
    EXPECT_EQ(FakeClBuildCount(), buildsBefore + 2);
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), createsBefore + 2);

    // Kernel creation fails: the cached program stays and is not built again.
    platform::HiLogCapture capture;
    FakeClFailCall("clCreateKernel", 1, CL_OUT_OF_RESOURCES);
    // Starts as a non-null value, so that finding nullptr afterwards proves the handle was
    // written.
    cl_kernel failed = reinterpret_cast<cl_kernel>(&capture);
    EXPECT_EQ(kernels.GetKernel("Bilinear", failed), vexa::FAILURE);
    EXPECT_EQ(failed, nullptr) << "the handle holds what the driver returned";
    EXPECT_TRUE(LoggedOnce(capture.Take(), CheckFailed(cltest::KERNEL, "GetKernel", "ret == CL_SUCCESS")));
    cl_kernel again = nullptr;
    ASSERT_EQ(kernels.GetKernel("Bilinear", again), vexa::SUCCESS);
    // Still two builds: the request after the failed creation was served from the cached program.
    EXPECT_EQ(FakeClBuildCount(), buildsBefore + 2);

    const unsigned releasedBefore = FakeClReleased("kernel");
    // The six kernels that were created: three from "upsample", two from "buffer2image" and the
    // one obtained after the failure. The failed handle is null and is left out.
    for (cl_kernel* kernel : {&bilinear, &alignCorners, &alignCornersFloat, &first, &second, &again}) {
        kernels.ReleaseKernel(*kernel);
    }
    EXPECT_EQ(FakeClReleased("kernel"), releasedBefore + 6);
}

TEST(FakeKernelTest, UnknownKernelBuildsNothing)
{
    platform::HiLogCapture capture;
    const unsigned createsBefore = FakeClCallCount("clCreateProgramWithSource");
    cl_kernel kernel = reinterpret_cast<cl_kernel>(&capture);
    // "upsample" is the name of a program, not of a kernel, and "bilinear" differs from a known
    // kernel in case only, so the lookup has to match kernel names exactly.
    for (const char* name : {"Resize", "", "upsample", "bilinear"}) {
        EXPECT_EQ(OpenclKernelMngr::GetInstance().GetKernel(name, kernel), vexa::FAILURE) << name;
    }
    // Unlike a failed kernel creation, which stores null, a failed lookup returns before the
    // handle is written.
    EXPECT_EQ(kernel, reinterpret_cast<cl_kernel>(&capture)) << "the caller's handle is untouched";
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), createsBefore);
    auto records = capture.Take();
    // Four names give four identical records, so they are counted instead of matched with
    // LoggedOnce; the total below shows that nothing else was logged.
    EXPECT_EQ(cltest::Count(records, CheckFailed(cltest::KERNEL, "GetKernel", "opAdapter != OP_TYPE_ADAPTER.end()")),
        4U) << Dump(records);
    EXPECT_EQ(records.size(), 4U) << Dump(records);
}

TEST(FakeKernelTest, FailedBuildsAreRetriedOnTheNextRequest)
{
    // Only this test touches "image2buffer", so its first success is its one build.
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    const cltest::Expected checkRet = CheckFailed(cltest::KERNEL, "BuildProgram", "ret == CL_SUCCESS");
    const std::string BUILD_FAILED =
        "program image2buffer not built: clBuildProgram failed with CL_BUILD_PROGRAM_FAILURE (-11)";
    // The script sets up the driver for one failing request. That request must log two records:
    // the message at ERROR level and the reason at INFO level.
    struct Case {
        const char* what;
        std::function<void()> script;
        cltest::Expected message;
        std::string reason; // what failed, by name, beside the message
    };
    // The last two cases separate the two clGetProgramBuildInfo calls, the first for the size of
    // the log and the second for its text. If either fails, the log cannot be shown and the plain
    // check failure takes its place, while the reason still names the failed build.
    const Case cases[] = {
        {"program creation fails", [] { FakeClFailCall("clCreateProgramWithSource", 1, CL_OUT_OF_HOST_MEMORY); },
            checkRet,
            "program image2buffer not built: clCreateProgramWithSource failed with CL_OUT_OF_HOST_MEMORY (-6)"},
        {"build fails", [] { FakeClSetBuildFailure(1, "line 3: error: unknown type 'half4'"); },
            Said(cltest::ERROR, cltest::KERNEL, "BuildProgram", "build log line 3: error: unknown type 'half4'"),
            BUILD_FAILED},
        {"log size unreadable",
            [] {
                FakeClSetBuildFailure(1, "never shown");
                FakeClFailCall("clGetProgramBuildInfo", 1, CL_INVALID_PROGRAM);
            },
            checkRet, BUILD_FAILED},
        {"log text unreadable",
            [] {
                FakeClSetBuildFailure(1, "never shown");
                FakeClFailCall("clGetProgramBuildInfo", 2, CL_INVALID_PROGRAM);
            },
            checkRet, BUILD_FAILED},
    };
    unsigned creates = FakeClCallCount("clCreateProgramWithSource");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.script();
        platform::HiLogCapture capture;
        cl_kernel kernel = nullptr;
        EXPECT_EQ(kernels.GetKernel("ImageToNCHWBuffer", kernel), vexa::FAILURE);
        // Clears the build failure, so that neither the next case nor the concurrent requests
        // inherit it.
        FakeClSetBuildFailure(0, nullptr);
        // The count goes up by one per case. A failed program left in the cache would be found by
        // the next request and the count would stand still.
        EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), ++creates) << "not cached: built anew";
        EXPECT_EQ(FakeClLiveUnbuiltPrograms(), 0U) << "the failed build's program is released";
        auto records = capture.Take();
        EXPECT_TRUE(LoggedOnce(records, c.message));
        EXPECT_TRUE(LoggedOnce(records, Said(cltest::INFO, cltest::KERNEL, "BuildProgram", c.reason)));
        EXPECT_EQ(records.size(), 2U) << Dump(records);
    }

    // Concurrent first requests after the failures: one build, a kernel each.
    const unsigned buildsBefore = FakeClBuildCount();
    constexpr size_t THREADS = 8;
    // Each thread writes only its own slot in got and status, so no lock is needed, and the main
    // thread reads them after the joins.
    cl_kernel got[THREADS] = {};
    uint32_t status[THREADS] = {};
    // Acts as a start gate: it begins at 8, each thread takes one off, and none goes on to
    // GetKernel until it reaches zero.
    std::atomic<size_t> waiting{THREADS};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < THREADS; ++i) {
        // The index is captured by value because the loop changes i while the threads are running.
        threads.emplace_back([&, i] {
            // All start together, to make overlapping first requests likely.
            --waiting;
            while (waiting.load() != 0) {
                std::this_thread::yield();
            }
            status[i] = kernels.GetKernel("ImageToNCHWBuffer", got[i]);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < THREADS; ++i) {
        EXPECT_EQ(status[i], vexa::SUCCESS) << "thread " << i;
        // Compares each pair once, 28 in all for 8 threads: the program is shared but the kernels
        // must be distinct.
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(got[i], got[j]) << "threads " << j << " and " << i;
        }
    }
    EXPECT_EQ(FakeClBuildCount(), buildsBefore + 1);
    // Creation is counted as well as building, so a thread that made a second program and then
    // dropped it unbuilt would be noticed.
    EXPECT_EQ(FakeClCallCount("clCreateProgramWithSource"), creates + 1);
    for (cl_kernel& kernel : got) {
        kernels.ReleaseKernel(kernel);
    }
}

// Takes one kernel through its whole use: binding arguments, launching, reading the event's times
// and releasing. Failures of the argument call, the profiling queries and the launch are put in
// between, on the same kernel and capture.
TEST(FakeKernelTest, ArgumentsLaunchesAndProfiling)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    cl_kernel kernel = nullptr;
    ASSERT_EQ(kernels.GetKernel("BilinearAlignCorners", kernel), vexa::SUCCESS);

    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    clImage in;
    clImage out;
    ASSERT_EQ(mem.AllocImage2D({16, 4}, in), vexa::SUCCESS);
    ASSERT_EQ(mem.AllocImage2D({16, 4}, out), vexa::SUCCESS);
    // Binds all ten arguments, with 1.0 at index 4; the call below replaces that by 0.75, so
    // reading back 0.75 shows that the later value counts.
    ASSERT_TRUE(cltest::BindResizeArgs(kernel, in.mem, out.mem, 16, 4));
    float scale = 0.75F;
    ASSERT_EQ(kernels.SetKernelArg(kernel, 4, sizeof(scale), &scale), vexa::SUCCESS);
    float bound = 0.0F;
    ASSERT_EQ(FakeClKernelArg(kernel, 4, &bound, sizeof(bound)), sizeof(bound));
    EXPECT_EQ(bound, scale);
    cl_mem boundImage = nullptr;
    ASSERT_EQ(FakeClKernelArg(kernel, 3, &boundImage, sizeof(boundImage)), sizeof(boundImage));
    EXPECT_EQ(boundImage, out.mem);

    platform::HiLogCapture capture;
    FakeClFailCall("clSetKernelArg", 1, CL_INVALID_ARG_SIZE);
    // The 3 in the expected message is the argument index, and -51 is the value of
    // CL_INVALID_ARG_SIZE.
    EXPECT_EQ(kernels.SetKernelArg(kernel, 3, 2, &scale), vexa::FAILURE);
    auto records = capture.Take();
    EXPECT_TRUE(
        LoggedOnce(records, Said(cltest::ERROR, cltest::KERNEL, "SetKernelArg", "SetKernelArg 3 failed ret = -51")));

    // Both times are above 2^32 = 4294967296, so a value cut to 32 bits on its way to the caller
    // would not match.
    FakeClSetProfilingTimes(123456789012ULL, 123456799999ULL);
    // One work item for each pixel of the 16x4 images.
    size_t globalWorkSize[2] = {16, 4};
    cl_event event = nullptr;
    ASSERT_EQ(kernels.RunKernel(kernel, globalWorkSize, &event), vexa::SUCCESS);
    ASSERT_NE(event, nullptr);
    // 2-D over the caller's size; the driver picks the work-group size.
    EXPECT_EQ(FakeClLastWorkDim(), 2U);
    EXPECT_EQ(FakeClLastGlobalWorkSize(0), 16U);
    EXPECT_EQ(FakeClLastGlobalWorkSize(1), 4U);
    EXPECT_TRUE(FakeClLastLocalWorkSizeNull());
    unsigned long start = 0;
    unsigned long end = 0;
    ASSERT_EQ(kernels.GetEventProfilingInfo(event, start, end), vexa::SUCCESS);
    EXPECT_EQ(start, 123456789012UL);
    EXPECT_EQ(end, 123456799999UL);

    // A failed start query leaves end alone; a failed end query has written start.
    struct ProfilingCase {
        unsigned failingCall;
        unsigned long expectedStart;
        unsigned long expectedEnd;
    };
    for (const ProfilingCase& c : {ProfilingCase{1, 7UL, 8UL}, ProfilingCase{2, 123456789012UL, 8UL}}) {
        // 7 and 8 are markers that no query returns, so an output still holding its marker was not
        // written.
        start = 7;
        end = 8;
        FakeClFailCall("clGetEventProfilingInfo", c.failingCall, CL_PROFILING_INFO_NOT_AVAILABLE);
        EXPECT_EQ(kernels.GetEventProfilingInfo(event, start, end), vexa::FAILURE) << c.failingCall;
        EXPECT_EQ(start, c.expectedStart) << c.failingCall;
        EXPECT_EQ(end, c.expectedEnd) << c.failingCall;
        // Take empties the capture, so each round sees only the record of its own failure.
        EXPECT_TRUE(
            LoggedOnce(capture.Take(), CheckFailed(cltest::KERNEL, "GetEventProfilingInfo", "ret == CL_SUCCESS")));
    }

    // A failed enqueue is still waited for before the failure is reported.
    auto releaseEvent = [](cl_event& e) {
        EXPECT_EQ(tarvo::CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", e), CL_SUCCESS);
        e = nullptr;
    };
    // Released before the variable is used again, since the next RunKernel may overwrite the
    // handle and the first event would then be lost.
    releaseEvent(event);
    FakeClFailCall("clEnqueueNDRangeKernel", 1, CL_INVALID_WORK_GROUP_SIZE);
    const unsigned waitsBefore = FakeClCallCount("clWaitForEvents");
    EXPECT_EQ(kernels.RunKernel(kernel, globalWorkSize, &event), vexa::FAILURE);
    EXPECT_EQ(FakeClCallCount("clWaitForEvents"), waitsBefore + 1);
    EXPECT_TRUE(LoggedOnce(capture.Take(), CheckFailed(cltest::KERNEL, "RunKernel", "ret == CL_SUCCESS")));
    // A failed launch may or may not leave an event behind; the test accepts both and releases one
    // if it is there.
    if (event != nullptr) {
        releaseEvent(event);
    }
    kernels.ReleaseKernel(kernel);
    mem.FreeImage2D(in);
    mem.FreeImage2D(out);
}

} // namespace
