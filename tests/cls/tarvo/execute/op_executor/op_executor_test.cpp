// The three op executors on the fake OpenCL driver: what Init binds, how the
// images and host buffers are handed over, launching, profiling, and that
// every OpenCL object an executor owns is released exactly once. The fake's
// kernels compute nothing; what is checked is what reaches the driver.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "fake_cl_control.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/execute/op_executor/op_executor_test_util.h"
#include "tests/cls/tarvo/log_expect.h"
#include "tests/cls/tarvo/opencl/fake_driver_test_util.h"

namespace {

using cltest::DeviceBytes;
using cltest::RandomBytes;
using cltest::SameBytes;
using optest::Align;
using optest::B2I_FILE;
using optest::BASE_FILE;
using optest::CheckLine;
using optest::I2B_FILE;
using optest::KERNEL_FILE;
using optest::MEMORY_FILE;
using optest::Node;
using optest::RESIZE_FILE;
using optest::SaidLine;
using tarvo::clImage;
using tarvo::OpenclMemoryMngr;
using tarvo::OpExecutor;
using Lines = std::vector<std::string>;

// Registered from a static initialiser so that it happens before RUN_ALL_TESTS starts; the
// variable itself is never read. GoogleTest takes ownership of the environment object and deletes
// it, so nothing here may free it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new cltest::FakeDriverEnvironment);

// The fields run: type, input NCHW shape, output NCHW shape, output image shape, input image
// shape, aligned corners. For 1x3x5x7 the three channels fit one RGBA pixel, so the image is 7
// wide and 5 high, and the half-precision buffer takes 2 * 105 = 210 bytes. The allocation test
// spells that 210 out in its expected log line.
const Node B2I_NODE = {"Buffer2Image", {1, 3, 5, 7}, {1, 3, 5, 7}, {7, 5}, {}, Align::ABSENT};
const Node I2B_NODE = {"Image2Buffer", {1, 3, 5, 7}, {1, 3, 5, 7}, {}, {7, 5}, Align::ABSENT};
// Doubling 10x10 to 20x20 keeps the two scale formulas apart: 10/20 = 0.5 without aligned corners,
// 9/19 (about 0.474) with them. Several tests below rely on the exact 0.5.
const Node RESIZE_NODE = {"ResizeBilinear", {1, 3, 10, 10}, {1, 3, 20, 20}, {20, 20}, {10, 10}, Align::ABSENT};

// Bytes of a half-precision tensor: two a value.
uint64_t HalfBytes(const std::vector<int64_t>& dims)
{
    // The product is taken in 64 bits, starting from the two bytes of one value: {2, 6, 4, 6}
    // gives 2 * 288 = 576. An empty shape counts as a single value and yields 2.
    uint64_t bytes = 2;
    for (int64_t d : dims) {
        bytes *= static_cast<uint64_t>(d);
    }
    return bytes;
}

// The RGBA image holding an NCHW tensor: four channels a pixel, batches stacked.
std::vector<unsigned int> ImageShapeOf(const std::vector<int64_t>& nchw)
{
    // Width first, then height, the order in which the executors take image shapes. The channels
    // are rounded up to whole pixels before the multiplication by the width, so the division must
    // stay leftmost: {2, 5, 10, 7} gives (5 + 3) / 4 * 7 = 14 by 2 * 10 = 20.
    return {static_cast<unsigned int>((nchw[1] + 3) / 4 * nchw[3]), static_cast<unsigned int>(nchw[0] * nchw[2])};
}

// The scale without aligned corners, input over output. It divides in double and narrows once at
// the end, because ArgIs compares floats exactly and a different rounding path could differ in the
// last bit. PlainScale(6, 4) is 1.5.
float PlainScale(int64_t in, int64_t out)
{
    return static_cast<float>(static_cast<double>(in) / static_cast<double>(out));
}

// With aligned corners the first and last samples of both sides coincide, so the gaps between
// samples are divided, not the samples: 10 to 25 gives 9/24 = 0.375. An output of 1 would divide
// by zero, which is why the cases with a single output row or column write 0.0F by hand.
float AlignedScale(int64_t in, int64_t out)
{
    return static_cast<float>(static_cast<double>(in - 1) / static_cast<double>(out - 1));
}

// A scalar argument: bound with exactly sizeof(T) bytes and holding `want`.
template <typename T>
::testing::AssertionResult ArgIs(cl_kernel kernel, cl_uint index, T want)
{
    // The driver hands back the size the argument was bound with and copies its bytes into `got`.
    // The size is judged first, since the value means nothing if a different width was bound. The
    // comparison is exact, so a NaN fails it, and nine significant digits are enough to tell any
    // two neighbouring floats apart in the message.
    T got{};
    const size_t size = FakeClKernelArg(kernel, index, &got, sizeof(got));
    if (size != sizeof(T)) {
        return ::testing::AssertionFailure() << "argument " << index << " bound with " << size << " bytes, want "
                                             << sizeof(T);
    }
    if (!(got == want)) {
        return ::testing::AssertionFailure() << std::setprecision(9) << "argument " << index << ": got " << got
                                             << ", want " << want;
    }
    return ::testing::AssertionSuccess();
}

// The memory object bound at `index`; null when none is.
cl_mem MemArg(cl_kernel kernel, cl_uint index)
{
    // An argument bound with any size other than that of a cl_mem, such as a 4-byte integer, gives
    // null just as an unbound one does, so callers need no separate check of the size.
    cl_mem mem = nullptr;
    return FakeClKernelArg(kernel, index, &mem, sizeof(mem)) == sizeof(cl_mem) ? mem : nullptr;
}

// Allocates through the same manager the executors use, so the image shows up in the driver's
// "mem" counts. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
// The caller owns the image until it is passed to SetOutputs of an executor that keeps it.
clImage NewImage(const std::vector<unsigned int>& shape)
{
    clImage image;
    EXPECT_EQ(OpenclMemoryMngr::GetInstance().AllocImage2D(shape, image), vexa::SUCCESS);
    return image;
}

// The status is dropped on purpose: a release that did not happen, or happened twice, is left for
// the DriverObjects checks to report.
void FreeImage(clImage image)
{
    (void)OpenclMemoryMngr::GetInstance().FreeImage2D(image);
}

// Kernel, memory and event objects of the driver, against a snapshot.
class DriverObjects {
public:
    // The driver's counters keep growing from test to test, so each check works on differences
    // from the values copied here. Take the snapshot before the executor and its images are
    // created, otherwise their creation is missing from the difference while their release is in
    // it.
    DriverObjects() : bad_(FakeClBadReleases())
    {
        for (size_t i = 0; i < KINDS; ++i) {
            created_[i] = FakeClCreated(NAMES[i]);
            released_[i] = FakeClReleased(NAMES[i]);
        }
    }

    // Exactly so many made and released since the snapshot; live counts agree.
    ::testing::AssertionResult Churn(const char* kind, unsigned created, unsigned released) const
    {
        // Looks at a single kind and wants exact numbers, so it can be used in the middle of a
        // test while objects are still alive, for instance 3 events created and 2 released.
        // Balanced suits only the end, when everything made since the snapshot should be gone.
        const size_t i = Index(kind);
        const unsigned made = FakeClCreated(kind) - created_[i];
        const unsigned gone = FakeClReleased(kind) - released_[i];
        if (made != created || gone != released) {
            return ::testing::AssertionFailure() << kind << ": " << made << " created, " << gone
                                                 << " released since the snapshot; want " << created << " and "
                                                 << released;
        }
        return NoBadRelease();
    }

    // As many released as made since the snapshot, of every kind, and no release of a dead object.
    ::testing::AssertionResult Balanced() const
    {
        // Objects alive before the snapshot do not disturb the result as long as they stay alive;
        // releasing one of them afterwards makes the released count exceed the created count and
        // fails here, just as a leak does.
        for (size_t i = 0; i < KINDS; ++i) {
            const unsigned made = FakeClCreated(NAMES[i]) - created_[i];
            const unsigned gone = FakeClReleased(NAMES[i]) - released_[i];
            if (made != gone) {
                return ::testing::AssertionFailure()
                    << NAMES[i] << ": " << made << " created, " << gone << " released since the snapshot";
            }
        }
        return NoBadRelease();
    }

    ::testing::AssertionResult NoBadRelease() const
    {
        // Compared with the snapshot rather than with zero, so a bad release in an earlier test is
        // not blamed on the current one.
        if (FakeClBadReleases() != bad_) {
            return ::testing::AssertionFailure() << FakeClBadReleases() - bad_ << " releases of dead objects";
        }
        return ::testing::AssertionSuccess();
    }

private:
    static constexpr size_t KINDS = 3;
    // These strings are the keys of the driver's own counters, and the position in this array is
    // also the index into created_ and released_. Adding a kind means raising KINDS as well. The
    // array is indexed at run time and has no definition outside the class, which relies on C++17
    // inline static members.
    static constexpr const char* NAMES[KINDS] = {"kernel", "mem", "event"};
    // The parameter is a std::string so that the comparison below is by text and not by pointer.
    // An unknown kind marks the test as failed and returns 0, which keeps the caller's array
    // access in range.
    static size_t Index(const std::string& kind)
    {
        for (size_t i = 0; i < KINDS; ++i) {
            if (kind == NAMES[i]) {
                return i;
            }
        }
        ADD_FAILURE() << "unknown kind " << kind;
        return 0;
    }

    unsigned created_[KINDS] = {};
    unsigned released_[KINDS] = {};
    unsigned bad_;
};

// Buffer2Image starts from host bytes and has no producer image. Together with GivesOutputImage
// this sorts the three types: ResizeBilinear answers true to both, each of the other two to one.
bool TakesInputImage(const Node& node)
{
    return node.type != "Buffer2Image";
}

bool GivesOutputImage(const Node& node)
{
    return node.type != "Image2Buffer";
}

// An initialised executor with its images bound, as the graph executor leaves
// it: the input image is the test's (a producer's), the output image the executor's.
struct Wired {
    // A constructor cannot use ASSERT, so a failed creation or Init is recorded and the executor
    // left null. Each test therefore checks `executor` for null right after building a Wired and
    // before touching `kernel`.
    explicit Wired(const Node& node) : executor(optest::Create(node))
    {
        if (executor == nullptr || executor->Init() != vexa::SUCCESS) {
            ADD_FAILURE() << "no initialised executor for " << node;
            executor.reset();
            return;
        }
        // Read only after Init, which is what obtains the kernel. The handle is borrowed: the
        // executor releases the kernel when it is destroyed, so `kernel` must not be used after
        // Release.
        kernel = optest::ExecutorInternals::Kernel(*executor);
        if (TakesInputImage(node)) {
            input = NewImage(ImageShapeOf(node.in));
            EXPECT_EQ(executor->SetInputs({input}), vexa::SUCCESS);
        }
        if (GivesOutputImage(node)) {
            // The node keeps its shapes as 64-bit values while images take unsigned int, hence the
            // element-wise copy. The image is made in place and no handle is kept, because from
            // SetOutputs on the executor is the one to free it.
            const std::vector<unsigned int> shape(node.outImageShape.begin(), node.outImageShape.end());
            EXPECT_EQ(executor->SetOutputs({NewImage(shape)}), vexa::SUCCESS);
        }
    }
    ~Wired() { Release(); }

    // Destroys the executor, then frees the input image it never owned.
    void Release()
    {
        // The executor goes first so that the check below can prove it left the producer's image
        // alive. Clearing input.mem afterwards makes a second call harmless: a test may call
        // Release itself and the destructor will then find nothing left to do.
        executor.reset();
        if (input.mem != nullptr) {
            EXPECT_NE(FakeClMemSize(input.mem), 0U) << "the producer's image outlives the consumer";
            FreeImage(input);
            input.mem = nullptr;
        }
    }

    std::shared_ptr<OpExecutor> executor;
    cl_kernel kernel = nullptr;
    // Left untouched for nodes without an input image; Release takes a null mem as the sign that
    // there is nothing to free.
    clImage input;
};

// Sets (or, given null, unsets) TARVO_ALIGNED_COORDINATES for one scope and
// puts back what was there.
class AlignedCoordinatesSetting {
public:
    explicit AlignedCoordinatesSetting(const char* value)
    {
        // The old value is copied into a string before the variable is changed, because the
        // pointer from getenv may become invalid with the next setenv or unsetenv. hadOld_ keeps a
        // variable that was set but empty apart from one that was not set.
        const char* old = std::getenv(tarvo::ALIGNED_COORDINATES_ENV);
        hadOld_ = old != nullptr;
        old_ = hadOld_ ? old : "";
        if (value == nullptr) {
            EXPECT_EQ(unsetenv(tarvo::ALIGNED_COORDINATES_ENV), 0);
        } else {
            EXPECT_EQ(setenv(tarvo::ALIGNED_COORDINATES_ENV, value, 1), 0);
        }
    }
    ~AlignedCoordinatesSetting()
    {
        if (hadOld_) {
            (void)setenv(tarvo::ALIGNED_COORDINATES_ENV, old_.c_str(), 1);
        } else {
            (void)unsetenv(tarvo::ALIGNED_COORDINATES_ENV);
        }
    }
    // A copy would put the old value back a second time, possibly in the middle of another scope
    // that has changed the variable.
    AlignedCoordinatesSetting(const AlignedCoordinatesSetting&) = delete;
    AlignedCoordinatesSetting& operator=(const AlignedCoordinatesSetting&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// For each row the executor is initialised and wired, its arguments are read back from the driver,
// and one launch is checked. For the buffer kernels, arguments 0 and 1 are the image's width and
// height and 4 to 6 are height, width and channels. For resize, 0 and 1 are the output image's
// width and height, 4 and 5 the height and width scales, 6 and 7 the input's height and width, 8
// and 9 the output's.
TEST(OpExecutorInitTest, BindsTheFixedArgumentsAndLaunchesOverTheImage)
{
    struct Case {
        Node node;
        std::string kernel;
        std::vector<std::pair<cl_uint, int32_t>> ints;
        std::vector<std::pair<cl_uint, float>> floats;
        int bufferArg; // -1: no buffer of its own
        uint64_t bufferBytes;
        size_t launch[2];
    };
    const Node plain = RESIZE_NODE;
    // ABSENT in `plain` and OFF here must behave alike: both expect the "Bilinear" kernel with the
    // plain 0.5 scales and no log line. Only ON changes the kernel and the scale formula.
    Node unset = plain;
    unset.align = Align::OFF;
    Node aligned = plain;
    aligned.align = Align::ON;
    // Take the second row: a 2x5x10x7 tensor needs two pixels for its five channels, so the image
    // is 14 by 20. Arguments 4 to 6 hold 10, 7 and 5, the buffer at argument 2 has 2 * 700 = 1400
    // bytes, and the launch covers 14 by 20 work items. Rows with unequal height and width are
    // there because a square shape would hide swapped arguments.
    const Case cases[] = {
        {{"Buffer2Image", {1, 3, 224, 224}, {1, 3, 224, 224}, {224, 224}, {}, Align::ABSENT}, "NCHWBufferToImage",
            {{0, 224}, {1, 224}, {4, 224}, {5, 224}, {6, 3}}, {}, 2, 2ULL * 3 * 224 * 224, {224, 224}},
        {{"Buffer2Image", {2, 5, 10, 7}, {2, 5, 10, 7}, {14, 20}, {}, Align::ABSENT}, "NCHWBufferToImage",
            {{0, 14}, {1, 20}, {4, 10}, {5, 7}, {6, 5}}, {}, 2, 1400, {14, 20}},
        {{"Image2Buffer", {1, 3, 224, 224}, {1, 3, 224, 224}, {}, {224, 224}, Align::ABSENT}, "ImageToNCHWBuffer",
            {{0, 224}, {1, 224}, {4, 224}, {5, 224}, {6, 3}}, {}, 3, 2ULL * 3 * 224 * 224, {224, 224}},
        {{"Image2Buffer", {1, 5, 4, 4}, {1, 5, 4, 4}, {}, {8, 4}, Align::ABSENT}, "ImageToNCHWBuffer",
            {{0, 8}, {1, 4}, {4, 4}, {5, 4}, {6, 5}}, {}, 3, 160, {8, 4}},
        // The buffer follows the output description, the walk the input's.
        {{"Image2Buffer", {2, 5, 4, 6}, {2, 6, 4, 6}, {}, {12, 8}, Align::ABSENT}, "ImageToNCHWBuffer",
            {{0, 12}, {1, 8}, {4, 4}, {5, 6}, {6, 5}}, {}, 3, HalfBytes({2, 6, 4, 6}), {12, 8}},
        {plain, "Bilinear", {{0, 20}, {1, 20}, {6, 10}, {7, 10}, {8, 20}, {9, 20}},
            {{4, 0.5F}, {5, 0.5F}}, -1, 0, {20, 20}},
        {unset, "Bilinear", {{0, 20}, {1, 20}, {6, 10}, {7, 10}, {8, 20}, {9, 20}},
            {{4, 0.5F}, {5, 0.5F}}, -1, 0, {20, 20}},
        {aligned, "BilinearAlignCorners", {{0, 20}, {1, 20}, {6, 10}, {7, 10}, {8, 20}, {9, 20}},
            {{4, AlignedScale(10, 20)}, {5, AlignedScale(10, 20)}}, -1, 0, {20, 20}},
        {{"ResizeBilinear", {1, 8, 9, 9}, {1, 8, 3, 3}, {6, 3}, {18, 9}, Align::ABSENT}, "Bilinear",
            {{0, 6}, {1, 3}, {6, 9}, {7, 9}, {8, 3}, {9, 3}}, {{4, 3.0F}, {5, 3.0F}}, -1, 0, {6, 3}},
        // Height and width apart.
        {{"ResizeBilinear", {2, 4, 6, 10}, {2, 4, 4, 25}, {25, 8}, {10, 12}, Align::OFF}, "Bilinear",
            {{0, 25}, {1, 8}, {6, 6}, {7, 10}, {8, 4}, {9, 25}}, {{4, PlainScale(6, 4)}, {5, PlainScale(10, 25)}},
            -1, 0, {25, 8}},
        {{"ResizeBilinear", {2, 4, 6, 10}, {2, 4, 4, 25}, {25, 8}, {10, 12}, Align::ON}, "BilinearAlignCorners",
            {{0, 25}, {1, 8}, {6, 6}, {7, 10}, {8, 4}, {9, 25}},
            {{4, AlignedScale(6, 4)}, {5, AlignedScale(10, 25)}}, -1, 0, {25, 8}},
        // A single output row or column with aligned corners samples the first source row or column.
        {{"ResizeBilinear", {1, 4, 7, 9}, {1, 4, 1, 5}, {5, 1}, {9, 7}, Align::ON}, "BilinearAlignCorners",
            {{0, 5}, {1, 1}, {6, 7}, {7, 9}, {8, 1}, {9, 5}}, {{4, 0.0F}, {5, AlignedScale(9, 5)}}, -1, 0, {5, 1}},
        {{"ResizeBilinear", {1, 4, 7, 9}, {1, 4, 3, 1}, {1, 3}, {9, 7}, Align::ON}, "BilinearAlignCorners",
            {{0, 1}, {1, 3}, {6, 7}, {7, 9}, {8, 3}, {9, 1}}, {{4, AlignedScale(7, 3)}, {5, 0.0F}}, -1, 0, {1, 3}},
        {{"ResizeBilinear", {1, 4, 1, 1}, {1, 4, 1, 1}, {1, 1}, {1, 1}, Align::ON}, "BilinearAlignCorners",
            {{0, 1}, {1, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}}, {{4, 0.0F}, {5, 0.0F}}, -1, 0, {1, 1}},
        {{"ResizeBilinear", {1, 4, 7, 9}, {1, 4, 1, 1}, {1, 1}, {9, 7}, Align::OFF}, "Bilinear",
            {{0, 1}, {1, 1}, {6, 7}, {7, 9}, {8, 1}, {9, 1}}, {{4, PlainScale(7, 1)}, {5, PlainScale(9, 1)}}, -1, 0,
            {1, 1}},
    };
    // Clears any value inherited from the shell for the whole test, since the aligned rows expect
    // the default kernel and a log that mentions half coordinates.
    const AlignedCoordinatesSetting defaultSetting(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node);
        // Taken outside the inner block and checked after it: the block's end destroys the
        // executor and the images, and only then can created and released counts match.
        const DriverObjects before;
        {
            // Must be declared before the Wired, as the lines of interest are logged during its
            // constructor. Reading the lines also consumes them, so the later check after Run sees
            // only what was logged since this first one.
            platform::HiLogCapture capture;
            Wired wired(c.node);
            ASSERT_NE(wired.executor, nullptr);
            // Aligned nodes say which coordinates they run; nothing else speaks.
            const Lines initLines = c.node.align == Align::ON
                ? Lines{SaidLine("I", RESIZE_FILE, "Init",
                                 "node node: aligned corners, half coordinates, kernel BilinearAlignCorners")}
                : Lines{};
            EXPECT_EQ(tarvo_test::Lines(capture), initLines);
            const cl_kernel kernel = wired.kernel;
            EXPECT_STREQ(FakeClKernelName(kernel), c.kernel.c_str());
            for (const auto& arg : c.ints) {
                EXPECT_TRUE(ArgIs<int32_t>(kernel, arg.first, arg.second));
            }
            for (const auto& arg : c.floats) {
                EXPECT_TRUE(ArgIs<float>(kernel, arg.first, arg.second));
                // ArgIs alone would let an infinite scale pass if the expected value were infinite
                // too, as AlignedScale(7, 1) would be. Starting from NAN also makes an argument
                // that was never bound fail here.
                float bound = NAN;
                (void)FakeClKernelArg(kernel, arg.first, &bound, sizeof(bound));
                EXPECT_TRUE(std::isfinite(bound)) << "argument " << arg.first;
            }
            if (c.bufferArg >= 0) {
                // The guard above keeps -1, the mark for a node without a buffer, from being cast
                // to a huge unsigned index.
                const cl_mem buffer = MemArg(kernel, static_cast<cl_uint>(c.bufferArg));
                ASSERT_NE(buffer, nullptr);
                EXPECT_EQ(FakeClMemSize(buffer), c.bufferBytes);
                EXPECT_EQ(FakeClMemFlags(buffer), static_cast<cl_mem_flags>(CL_MEM_READ_WRITE));
            }

            // The streamed dump is evaluated only when the assertion fails, so on success the
            // captured records stay in place for the check that Run logged nothing.
            ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS) << tarvo_test::DumpRecords(capture.Take());
            EXPECT_EQ(FakeClLastWorkDim(), 2U);
            EXPECT_EQ(FakeClLastGlobalWorkSize(0), c.launch[0]);
            EXPECT_EQ(FakeClLastGlobalWorkSize(1), c.launch[1]);
            // A null local size leaves the choice of work-group size to the driver, so the global
            // size need not be a multiple of anything; launches such as 5 by 1 depend on that.
            EXPECT_TRUE(FakeClLastLocalWorkSizeNull());
            EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
        }
        EXPECT_TRUE(before.Balanced());
    }
}

// The integrator's setting picks the aligned kernel; the arguments and the
// launch stay those of "BilinearAlignCorners". Plain nodes never read it.
TEST(OpExecutorInitTest, TheAlignedCoordinatesSettingPicksTheAlignedKernel)
{
    const std::string unknown = "unknown TARVO_ALIGNED_COORDINATES value %s (half or float), using half";
    // Puts the value where the %s stands: the text before the marker, the value, then the text
    // from two characters further on, past the marker itself.
    auto warned = [&unknown](const std::string& value) {
        return SaidLine("W", "aligned_coordinates.cpp", "Decide", unknown.substr(0, unknown.find("%s")) + value +
                        unknown.substr(unknown.find("%s") + 2));
    };
    auto runs = [](const char* coordinates, const char* kernel) {
        return SaidLine("I", RESIZE_FILE, "Init",
                        std::string("node node: aligned corners, ") + coordinates + " coordinates, kernel " + kernel);
    };
    Node aligned = RESIZE_NODE;
    aligned.align = Align::ON;
    struct Case {
        const char* value; // null: unset
        Node node;
        const char* kernel;
        Lines lines;
    };
    // An empty value counts as unset and gives no warning. Matching is exact, case included:
    // "Float" and "float32" are both unknown, so they warn and fall back to half. The warning
    // comes before the line that names the kernel. The last row gives a plain node an unknown
    // value and expects silence, which shows that the setting is not even looked at there.
    const Case cases[] = {
        {nullptr, aligned, "BilinearAlignCorners", {runs("half", "BilinearAlignCorners")}},
        {"", aligned, "BilinearAlignCorners", {runs("half", "BilinearAlignCorners")}},
        {"half", aligned, "BilinearAlignCorners", {runs("half", "BilinearAlignCorners")}},
        {"float", aligned, "BilinearAlignCornersFloat", {runs("float", "BilinearAlignCornersFloat")}},
        {"Float", aligned, "BilinearAlignCorners", {warned("Float"), runs("half", "BilinearAlignCorners")}},
        {"float32", aligned, "BilinearAlignCorners", {warned("float32"), runs("half", "BilinearAlignCorners")}},
        {"float", RESIZE_NODE, "Bilinear", {}},
        {"fast", RESIZE_NODE, "Bilinear", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "TARVO_ALIGNED_COORDINATES " << (c.value ? c.value : "unset") << ", "
                                          << c.node);
        // Changed once per row within a single process, so the rows hold only if the variable is
        // read anew for every executor. It must be in place before the Wired is built, because
        // Init picks the kernel.
        const AlignedCoordinatesSetting setting(c.value);
        const DriverObjects before;
        {
            platform::HiLogCapture capture;
            Wired wired(c.node);
            ASSERT_NE(wired.executor, nullptr);
            EXPECT_EQ(tarvo_test::Lines(capture), c.lines);
            EXPECT_STREQ(FakeClKernelName(wired.kernel), c.kernel);
            // The scales depend on whether corners are aligned and not on the coordinate mode:
            // both aligned kernels get 9/19, plain nodes get 10/20. Height and width are equal in
            // this node, so one value serves arguments 4 and 5.
            const bool align = c.node.align == Align::ON;
            const float scale = align ? AlignedScale(10, 20) : PlainScale(10, 20);
            EXPECT_TRUE(ArgIs<float>(wired.kernel, 4, scale));
            EXPECT_TRUE(ArgIs<float>(wired.kernel, 5, scale));
            for (const auto& arg : std::vector<std::pair<cl_uint, int32_t>>{
                     {0, 20}, {1, 20}, {6, 10}, {7, 10}, {8, 20}, {9, 20}}) {
                EXPECT_TRUE(ArgIs<int32_t>(wired.kernel, arg.first, arg.second));
            }
            ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);
            EXPECT_EQ(FakeClLastGlobalWorkSize(0), 20U);
            EXPECT_EQ(FakeClLastGlobalWorkSize(1), 20U);
        }
        EXPECT_TRUE(before.Balanced());
    }
}

// On a device build the setting is the system parameter: the same values,
// the warning naming the parameter.
TEST(OpExecutorInitTest, TheAlignedCoordinatesParameterReadsLikeTheEnvironment)
{
    // Stands in for the system parameter on the host: the prefix SYSPARAM_ followed by the
    // parameter's name with its dots turned into underscores. The warnings still print the dotted
    // name.
    const char* const PARAMETER_ENV = "SYSPARAM_persist_tarvo_aligned_coordinates";
    const std::string warning = "unknown persist.tarvo.aligned_coordinates value ";
    struct Case {
        const char* value; // null: absent
        tarvo::AlignedCoordinates mode;
        Lines lines;
    };
    // 100 characters exceed the 63 bytes a value may have, and the expected warning then names the
    // limit in place of the value. The string is a local because the table keeps only its c_str()
    // pointer, so it must outlive `cases`.
    const std::string tooLong(100, 'f');
    const Case cases[] = {
        {nullptr, tarvo::AlignedCoordinates::HALF, {}},
        {"half", tarvo::AlignedCoordinates::HALF, {}},
        {"float", tarvo::AlignedCoordinates::FLOAT, {}},
        {"double", tarvo::AlignedCoordinates::HALF,
         {SaidLine("W", "aligned_coordinates.cpp", "Decide", warning + "double (half or float), using half")}},
        {tooLong.c_str(), tarvo::AlignedCoordinates::HALF,
         {SaidLine("W", "aligned_coordinates.cpp", "Decide",
                   warning + "(longer than 63 bytes) (half or float), using half")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        if (c.value == nullptr) {
            ASSERT_EQ(unsetenv(PARAMETER_ENV), 0);
        } else {
            ASSERT_EQ(setenv(PARAMETER_ENV, c.value, 1), 0);
        }
        platform::HiLogCapture capture;
        // Called directly and without an executor, so the parameter path is exercised on a host
        // build too, where the executors follow the environment variable.
        EXPECT_EQ(tarvo::ReadAlignedCoordinatesFromParameters(), c.mode);
        EXPECT_EQ(tarvo_test::Lines(capture), c.lines);
    }
    // Every pass of the loop sets or unsets the variable for itself; this removes the last value
    // so that later tests do not inherit it.
    ASSERT_EQ(unsetenv(PARAMETER_ENV), 0);
}

// Each row makes Init fail at one particular check and fixes three things: the exact log lines in
// order, the number of kernels made before the failure, and that neither Init nor the destructor
// leaves a driver object behind or releases one twice.
TEST(OpExecutorInitTest, AFailedInitLeavesNothingBehind)
{
    // Quotes inside a checked expression are printed escaped, backslashes and all.
    const std::string b2iKernel =
        R"(OpenclKernelMngr::GetInstance().GetKernel(\"NCHWBufferToImage\", kernel_) == vexa::SUCCESS)";
    const std::string i2bKernel =
        R"(OpenclKernelMngr::GetInstance().GetKernel(\"ImageToNCHWBuffer\", kernel_) == vexa::SUCCESS)";
    // These strings must match the source text of the checks inside Init character for character,
    // because a failed check logs its own expression. Renaming a variable used in one of those
    // conditions means changing the string here.
    const std::string dims = "h != 0 && w != 0 && c != 0";
    const std::string extents = "ih != 0 && iw != 0 && oh != 0 && ow != 0";
    const std::string noKernel = CheckLine(KERNEL_FILE, "GetKernel", "ret == CL_SUCCESS");
    const auto kernelRefused = [](const char* kernel, const char* program) {
        return SaidLine("I", KERNEL_FILE, "GetKernel", std::string("kernel ") + kernel + " of program " + program +
                " not created: clCreateKernel failed with CL_OUT_OF_RESOURCES (-5)");
    };
    // 2 to the power of 32: nonzero as a 64-bit extent, but its low 32 bits are all zero. It
    // reaches the zero-extent checks, or, used as an output height of Image2Buffer, makes a buffer
    // size above UINT32_MAX.
    const int64_t wrapsToZero = int64_t{1} << 32;
    const std::string b2iFits = "ImageFitsTensor(outShapeList, shape)";
    const std::string i2bFits =
        "ImageFitsTensor(inShapeList, shape) && tensorBytes <= bufferBytes && bufferBytes <= UINT32_MAX";
    // The two buffer executors validate shapes before asking for a kernel, so their failing rows
    // expect 0 kernels. ResizeBilinear obtains its kernel first, so its shape failures expect 1
    // created and 1 released. When clCreateKernel itself fails, none was made.
    struct Case {
        Node node;
        bool kernelFault;     // clCreateKernel fails
        unsigned kernelsMade; // by Init, which releases them itself
        Lines expected;
    };
    // Some rows by number: 1x3x4x4 needs a 4 by 4 image, so 4 by 8 is refused. Writing that tensor
    // takes 96 bytes, but an output of 1x3x4x3 provides only 72. Four batches of height 1073741826
    // make an image height of 4294967304, whose low 32 bits would be just 8. The failing rows with
    // aligned corners expect no line about the chosen coordinates, since that line is logged only
    // by an Init that gets past its checks.
    const Case cases[] = {
        {{"Buffer2Image", {1, 3, 4, 4}, {1, 3, 4, 4}, {}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", "outShapeList.size() == 2")}},
        {{"Buffer2Image", {1, 3, 4, 4}, {1, 3, 4, 4}, {4, 4, 1}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", "outShapeList.size() == 2")}},
        {{"Buffer2Image", {1, 0, 4, 4}, {1, 0, 4, 4}, {4, 4}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", dims)}},
        {{"Buffer2Image", {1, 3, 0, 4}, {1, 3, 0, 4}, {4, 4}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", dims)}},
        // Extents are taken as 32-bit values.
        {{"Buffer2Image", {1, 3, 4, wrapsToZero}, {1, 3, 4, 4}, {4, 4}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", dims)}},
        // An image shape that promises more (or other) than the tensor: the kernel
        // would index past the device buffer.
        {{"Buffer2Image", {1, 3, 4, 4}, {1, 3, 4, 4}, {4, 8}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", b2iFits)}},
        {{"Buffer2Image", {1, 3, -4, 4}, {1, 3, -4, 4}, {4, 4}, {}, Align::ABSENT}, false, 0,
            {CheckLine(B2I_FILE, "Init", b2iFits)}},
        {B2I_NODE, true, 0,
            {noKernel, kernelRefused("NCHWBufferToImage", "buffer2image"), CheckLine(B2I_FILE, "Init", b2iKernel)}},
        {{"Image2Buffer", {1, 3, 4, 4}, {1, 3, 4, 4}, {}, {}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", "inShapeList.size() == 2")}},
        {{"Image2Buffer", {1, 3, 4, 4}, {1, 3, 4, 4}, {4, 4}, {4, 4, 1}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", "inShapeList.size() == 2")}},
        {{"Image2Buffer", {1, 0, 4, 4}, {1, 3, 4, 4}, {}, {4, 4}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", dims)}},
        {{"Image2Buffer", {1, 3, 4, 0}, {1, 3, 4, 4}, {}, {4, 4}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", dims)}},
        {{"Image2Buffer", {1, 3, 4, 4}, {1, 3, 4, 4}, {}, {8, 4}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", i2bFits)}},
        // A buffer smaller than the tensor the kernel writes into it.
        {{"Image2Buffer", {1, 3, 4, 4}, {1, 3, 4, 3}, {}, {4, 4}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", i2bFits)}},
        // A buffer size that would wrap in 32 bits.
        {{"Image2Buffer", {1, 3, 4, 4}, {1, 3, wrapsToZero, 4}, {}, {4, 4}, Align::ABSENT}, false, 0,
            {CheckLine(I2B_FILE, "Init", i2bFits)}},
        {I2B_NODE, true, 0,
            {noKernel, kernelRefused("ImageToNCHWBuffer", "image2buffer"), CheckLine(I2B_FILE, "Init", i2bKernel)}},
        {{"ResizeBilinear", {1, 3, 10, 10}, {1, 3, 20, 20}, {}, {}, Align::ABSENT}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", "outShapeList.size() == 2")}},
        {{"ResizeBilinear", {1, 3, 10, 10}, {1, 3, 20, 20}, {20, 20, 1}, {}, Align::ON}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", "outShapeList.size() == 2")}},
        // Checked after the scales were computed.
        {{"ResizeBilinear", {1, 3, 10, 10}, {1, 3, 0, 20}, {20, 0}, {}, Align::ABSENT}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", extents)}},
        {{"ResizeBilinear", {1, 3, 10, 0}, {1, 3, 20, 20}, {20, 20}, {}, Align::ON}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", extents)}},
        {{"ResizeBilinear", {1, 3, wrapsToZero, 10}, {1, 3, 20, 20}, {20, 20}, {}, Align::OFF}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", extents)}},
        // Sizes the kernel and the image take in 32 bits: cut to their low bits
        // they would resize to another size, into an image of another size.
        {{"ResizeBilinear", {1, 3, 10, 10}, {1, 3, wrapsToZero + 20, 20}, {20, wrapsToZero + 20}, {}, Align::ABSENT},
            false, 1,
            {CheckLine(RESIZE_FILE, "Init", "sizesFit32Bits"),
                SaidLine("I", RESIZE_FILE, "Init", "node node: a size beyond 32 bits (input 10x10, output 4294967316x20, "
                    "output image 20x4294967316); the kernel and the image take 32-bit sizes")}},
        {{"ResizeBilinear", {1, 3, wrapsToZero + 10, 10}, {1, 3, 20, 20}, {20, 20}, {}, Align::ON}, false, 1,
            {CheckLine(RESIZE_FILE, "Init", "sizesFit32Bits"),
                SaidLine("I", RESIZE_FILE, "Init", "node node: a size beyond 32 bits (input 4294967306x10, output 20x20, "
                    "output image 20x20); the kernel and the image take 32-bit sizes")}},
        // Extents within 32 bits, 4 batches of them an image height that is not.
        {{"ResizeBilinear", {4, 1, 8, 8}, {4, 1, 1073741826, 8}, {8, 4 * int64_t{1073741826}}, {}, Align::OFF},
            false, 1,
            {CheckLine(RESIZE_FILE, "Init", "sizesFit32Bits"),
                SaidLine("I", RESIZE_FILE, "Init", "node node: a size beyond 32 bits (input 8x8, output 1073741826x8, "
                    "output image 8x4294967304); the kernel and the image take 32-bit sizes")}},
        {RESIZE_NODE, true, 0,
            {noKernel, kernelRefused("Bilinear", "upsample"), SaidLine("E", RESIZE_FILE, "Init", "GetKernel failed")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << (c.kernelFault ? ", clCreateKernel fails" : ""));
        const DriverObjects before;
        platform::HiLogCapture capture;
        auto executor = optest::Create(c.node);
        ASSERT_NE(executor, nullptr);
        // Armed after Create and directly before Init, so that the one failing call is the one
        // Init makes.
        if (c.kernelFault) {
            FakeClFailCall("clCreateKernel", 1, CL_OUT_OF_RESOURCES);
        }
        EXPECT_EQ(executor->Init(), vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture), c.expected);
        // The same numbers are expected again after the destructor. The first check shows that the
        // failed Init released its kernel itself, the second that the destructor did not release
        // it once more.
        EXPECT_TRUE(before.Churn("kernel", c.kernelsMade, c.kernelsMade)) << "after Init";
        EXPECT_TRUE(before.Churn("mem", 0, 0));
        executor.reset();
        EXPECT_TRUE(before.Churn("kernel", c.kernelsMade, c.kernelsMade)) << "after destruction";
        EXPECT_TRUE(before.Churn("mem", 0, 0));
        EXPECT_TRUE(before.Churn("event", 0, 0));
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{}) << "the destructor reports nothing";
    }
}

// Running out of device memory is not an Init failure: the kernel is kept, two lines are logged
// and the buffer argument stays unbound. The driver reports a bound size of 0 for such an
// argument, which is how the test tells it from one bound to a null handle.
TEST(OpExecutorInitTest, AFailedBufferAllocationStillInitialises)
{
    const struct {
        Node node;
        // The two kernels mirror each other: Buffer2Image has its buffer at 2 and its image at 3,
        // Image2Buffer its image at 2 and its buffer at 3.
        cl_uint bufferArg;
    } cases[] = {{B2I_NODE, 2}, {I2B_NODE, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node);
        const DriverObjects before;
        platform::HiLogCapture capture;
        auto executor = optest::Create(c.node);
        ASSERT_NE(executor, nullptr);
        FakeClFailCall("clCreateBuffer", 1, CL_MEM_OBJECT_ALLOCATION_FAILURE);
        EXPECT_EQ(executor->Init(), vexa::SUCCESS);
        EXPECT_EQ(tarvo_test::Lines(capture),
            (Lines{SaidLine("E", MEMORY_FILE, "AllocCLBuffer", "OpenclCreateBuffer failed"),
                SaidLine("I", MEMORY_FILE, "LogBufferRefused",
                    "buffer of 210 bytes not allocated: clCreateBuffer failed with CL_MEM_OBJECT_ALLOCATION_FAILURE "
                    "(-4); the device's largest allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is 1073741824 bytes")}));
        // No null buffer is bound: the launch must fail rather than run
        // over a buffer that does not exist.
        EXPECT_EQ(FakeClKernelArg(optest::ExecutorInternals::Kernel(*executor), c.bufferArg, nullptr, 0), 0U);
        executor.reset();
        // The kernel goes; there is no buffer to release.
        EXPECT_TRUE(before.Churn("kernel", 1, 1));
        EXPECT_TRUE(before.Churn("mem", 0, 0));
    }
}

// Input images are bound from argument 2 on and output images from 3 on. An executor that has its
// own buffer in that place must ignore the call, still reporting success, since binding the image
// would push out the device buffer that Init put there.
TEST(OpExecutorWiringTest, ImagesBindFromArgumentTwoAndThreeAndOnlyBoundOutputsAreOwned)
{
    struct Case {
        Node node;
        bool bindsInput;
        bool bindsOutput; // and records, and owns, the image
    };
    const Case cases[] = {
        {B2I_NODE, false, true},
        {I2B_NODE, true, false},
        {RESIZE_NODE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node);
        const DriverObjects before;
        platform::HiLogCapture capture;
        auto executor = optest::Create(c.node);
        ASSERT_NE(executor, nullptr);
        ASSERT_EQ(executor->Init(), vexa::SUCCESS);
        const cl_kernel kernel = optest::ExecutorInternals::Kernel(*executor);
        // What Init left in the two places, for comparison when a call should change nothing. For
        // Image2Buffer, argument 3 is its own buffer, and SetOutputs has to leave it bound.
        const cl_mem arg2 = MemArg(kernel, 2);
        const cl_mem arg3 = MemArg(kernel, 3);
        // The two shapes differ from each other, so the recorded output shape cannot be mistaken
        // for the input's. They need not fit the node, as wiring does not compare them with it.
        clImage input = NewImage({16, 8});
        clImage output = NewImage({32, 4});

        EXPECT_EQ(executor->SetInputs({input}), vexa::SUCCESS);
        EXPECT_EQ(MemArg(kernel, 2), c.bindsInput ? input.mem : arg2);
        EXPECT_EQ(executor->SetOutputs({output}), vexa::SUCCESS);
        EXPECT_EQ(MemArg(kernel, 3), c.bindsOutput ? output.mem : arg3);
        const std::vector<clImage> outputs = executor->GetOutputs();
        if (c.bindsOutput) {
            ASSERT_EQ(outputs.size(), 1U);
            EXPECT_EQ(outputs[0].mem, output.mem);
            EXPECT_EQ(outputs[0].shape, (std::vector<unsigned int>{32, 4}));
        } else {
            EXPECT_TRUE(outputs.empty());
        }
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});

        // Destroying the executor must release an output image it recorded and nothing of the
        // caller's. If it freed too little, Balanced finds a leak; if it freed too much, the
        // image's size reads as 0 below.
        executor.reset();
        // What the executor did not own is still alive and still ours to free.
        EXPECT_NE(FakeClMemSize(input.mem), 0U);
        FreeImage(input);
        if (!c.bindsOutput) {
            EXPECT_NE(FakeClMemSize(output.mem), 0U);
            FreeImage(output);
        }
        EXPECT_TRUE(before.Balanced());
    }
}

// The -38 in the messages is CL_INVALID_MEM_OBJECT, the injected error. The -51 is
// CL_INVALID_ARG_SIZE and comes from the driver's own check: with two outputs the second image
// handle goes to argument 4, where the resize kernel declares a float.
TEST(OpExecutorWiringTest, AFailedBindingFailsAndKeepsWhatWasRecordedBefore)
{
    struct Case {
        Node node;
        bool outputs;       // SetOutputs, else SetInputs
        size_t images;
        bool injected;      // clSetKernelArg fails, else the driver refuses the argument
        std::string message;
        size_t recorded;
    };
    const Case cases[] = {
        {B2I_NODE, true, 1, true, "SetKernelArg 3 failed ret = -38", 0},
        {I2B_NODE, false, 1, true, "SetKernelArg 2 failed ret = -38", 0},
        {RESIZE_NODE, false, 1, true, "SetKernelArg 2 failed ret = -38", 0},
        {RESIZE_NODE, true, 1, true, "SetKernelArg 3 failed ret = -38", 0},
        // A second output would land on the float at argument 4.
        {RESIZE_NODE, true, 2, false, "SetKernelArg 4 failed ret = -51", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << (c.outputs ? ", SetOutputs of " : ", SetInputs of ")
                                          << c.images);
        const DriverObjects before;
        auto executor = optest::Create(c.node);
        ASSERT_NE(executor, nullptr);
        ASSERT_EQ(executor->Init(), vexa::SUCCESS);
        const cl_kernel kernel = optest::ExecutorInternals::Kernel(*executor);
        std::vector<clImage> images;
        for (size_t i = 0; i < c.images; ++i) {
            images.push_back(NewImage({20, 20}));
        }
        const cl_uint first = c.outputs ? 3 : 2;
        // With a null destination the call only reports the size bound so far, 0 if there is none.
        // It is compared after the failure to show that a refused binding leaves the argument as
        // it was.
        const size_t boundBefore = FakeClKernelArg(kernel, first, nullptr, 0);

        platform::HiLogCapture capture;
        // Init sets kernel arguments as well, so the fault may be armed only after it; otherwise
        // Init would use it up.
        if (c.injected) {
            FakeClFailCall("clSetKernelArg", 1, CL_INVALID_MEM_OBJECT);
        }
        EXPECT_EQ(c.outputs ? executor->SetOutputs(images) : executor->SetInputs(images), vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture), (Lines{SaidLine("E", KERNEL_FILE, "SetKernelArg", c.message)}));
        if (c.injected) {
            EXPECT_EQ(FakeClKernelArg(kernel, first, nullptr, 0), boundBefore) << "argument " << first << " untouched";
        } else {
            // There is no roll-back: the first of the two images was bound and recorded before the
            // second was refused, and both facts remain.
            EXPECT_EQ(MemArg(kernel, first), images[0].mem);
            EXPECT_TRUE(ArgIs<float>(kernel, 4, 0.5F)) << "the scale stays bound";
        }
        const std::vector<clImage> outputs = executor->GetOutputs();
        ASSERT_EQ(outputs.size(), c.recorded);
        for (size_t i = 0; i < c.recorded; ++i) {
            EXPECT_EQ(outputs[i].mem, images[i].mem);
        }

        executor.reset();
        // Output images belong to the executor from the call on, bound or not;
        // input images stay the producer's.
        if (!c.outputs) {
            // `recorded` is 0 in the SetInputs rows, so every input image is freed here. The
            // output images are not freed, including the one whose binding failed; Balanced passes
            // only if the executor released them all.
            for (size_t i = c.recorded; i < images.size(); ++i) {
                FreeImage(images[i]);
            }
        }
        EXPECT_TRUE(before.Balanced());
    }
}

// Host buffer sizes around the device buffer's.
struct TransferCase {
    long delta; // host size minus the device buffer's
    bool accepted;
};
// With the 210-byte buffers of these tests the host sizes are 210, 226 and 209. A larger host
// buffer is fine because only the device buffer's size is moved; a single missing byte is refused.
const TransferCase TRANSFER_CASES[] = {{0, true}, {16, true}, {-1, false}};

TEST(OpExecutorTransferTest, UpdateInputSendsExactlyTheDeviceBufferSize)
{
    Wired wired(B2I_NODE);
    ASSERT_NE(wired.executor, nullptr);
    const cl_mem buffer = MemArg(wired.kernel, 2);
    const size_t size = FakeClMemSize(buffer);
    ASSERT_EQ(size, HalfBytes(B2I_NODE.in));
    // A pattern unlike the host data. It is written back before each case, so an accepted update
    // has to replace every byte and a refused one has to leave every byte.
    const std::vector<unsigned char> stale(size, 0xEE);
    unsigned seed = 301;
    for (const TransferCase& c : TRANSFER_CASES) {
        // The negative delta is converted to size_t and wraps, and the unsigned sum wraps back:
        // 210 + (-1) gives 209.
        const size_t hostSize = size + c.delta;
        SCOPED_TRACE("host buffer " + std::to_string(hostSize) + " bytes");
        ASSERT_EQ(FakeClWriteMem(buffer, 0, stale.data(), size), size);
        std::vector<unsigned char> host = RandomBytes(hostSize, seed++);
        const unsigned writes = FakeClCallCount("clEnqueueWriteBuffer");
        platform::HiLogCapture capture;

        const uint32_t ret = wired.executor->UpdateInput(0, zu::BaseBuffer(host.data(), host.size()));
        if (c.accepted) {
            EXPECT_EQ(ret, vexa::SUCCESS);
            EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
            EXPECT_EQ(FakeClCallCount("clEnqueueWriteBuffer"), writes + 1);
            // The transfer has to block, because the caller may reuse or free its host memory as
            // soon as UpdateInput returns.
            EXPECT_TRUE(FakeClLastTransferBlocking());
            EXPECT_TRUE(SameBytes(DeviceBytes(buffer), std::vector<unsigned char>(host.begin(), host.begin() + size)));
        } else {
            EXPECT_EQ(ret, vexa::FAILURE);
            // Device size first, then host size: "UpdateInput fail 210, 209". The size is checked
            // before the driver is called, so the count of writes must not move.
            const std::string message =
                "UpdateInput fail " + std::to_string(size) + ", " + std::to_string(hostSize);
            EXPECT_EQ(tarvo_test::Lines(capture), (Lines{SaidLine("E", B2I_FILE, "UpdateInput", message)}));
            EXPECT_EQ(FakeClCallCount("clEnqueueWriteBuffer"), writes);
            EXPECT_TRUE(SameBytes(DeviceBytes(buffer), stale));
        }
    }
}

TEST(OpExecutorTransferTest, UpdateOutputReceivesExactlyTheDeviceBufferSize)
{
    Wired wired(I2B_NODE);
    ASSERT_NE(wired.executor, nullptr);
    const cl_mem buffer = MemArg(wired.kernel, 3);
    const size_t size = FakeClMemSize(buffer);
    ASSERT_EQ(size, HalfBytes(I2B_NODE.out));
    // Fills the host buffer beforehand, so that any byte written beyond the device buffer's size,
    // or during a refused call, becomes visible.
    constexpr unsigned char SENTINEL = 0x5A;
    unsigned seed = 401;
    for (const TransferCase& c : TRANSFER_CASES) {
        const size_t hostSize = size + c.delta;
        SCOPED_TRACE("host buffer " + std::to_string(hostSize) + " bytes");
        const std::vector<unsigned char> result = RandomBytes(size, seed++);
        // The fake kernel computes nothing, so the expected result is put into the device buffer
        // directly and the launch only marks it as ready to copy.
        ASSERT_EQ(FakeClWriteMem(buffer, 0, result.data(), size), size);
        std::vector<unsigned char> host(hostSize, SENTINEL);
        // A result to copy: the launch makes it.
        ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);
        const unsigned reads = FakeClCallCount("clEnqueueReadBuffer");
        platform::HiLogCapture capture;

        zu::BaseBuffer out(host.data(), host.size());
        const uint32_t ret = wired.executor->UpdateOutput(0, out);
        // Built to cover both outcomes: all sentinel when the call is refused; when it is
        // accepted, the result followed by whatever sentinel remains, which is 16 bytes in the
        // 226-byte case.
        std::vector<unsigned char> want(hostSize, SENTINEL);
        if (c.accepted) {
            EXPECT_EQ(ret, vexa::SUCCESS);
            EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
            EXPECT_EQ(FakeClCallCount("clEnqueueReadBuffer"), reads + 1);
            EXPECT_TRUE(FakeClLastTransferBlocking());
            std::copy(result.begin(), result.end(), want.begin());
        } else {
            EXPECT_EQ(ret, vexa::FAILURE);
            const std::string message =
                "UpdateOutput fail " + std::to_string(size) + ", " + std::to_string(hostSize);
            EXPECT_EQ(tarvo_test::Lines(capture), (Lines{SaidLine("E", I2B_FILE, "UpdateOutput", message)}));
            EXPECT_EQ(FakeClCallCount("clEnqueueReadBuffer"), reads);
        }
        EXPECT_TRUE(SameBytes(host, want)) << "the tail beyond the device buffer is never written";
    }
}

// Called after every op of a run, UpdateOutput copies only the result of the
// run's own launch, once into each host buffer; the size check is made at
// every call.
TEST(OpExecutorTransferTest, UpdateOutputCopiesEachLaunchOnceIntoEachBuffer)
{
    Wired wired(I2B_NODE);
    ASSERT_NE(wired.executor, nullptr);
    const cl_mem buffer = MemArg(wired.kernel, 3);
    const size_t size = FakeClMemSize(buffer);
    std::vector<unsigned char> a(size, 0);
    std::vector<unsigned char> b(size, 0);
    std::vector<unsigned char> shortHost(size - 1, 0);
    zu::BaseBuffer outA(a.data(), a.size());
    zu::BaseBuffer outB(b.data(), b.size());
    zu::BaseBuffer outShort(shortHost.data(), shortHost.size());
    tarvo::OpExecutor& op = *wired.executor;
    const auto reads = [] { return FakeClCallCount("clEnqueueReadBuffer"); };
    // Plays the part of the kernel's output by writing fresh bytes into the device buffer and
    // returning them for comparison. A new seed gives a second run a result that differs from the
    // first.
    const auto fill = [&](unsigned seed) {
        const std::vector<unsigned char> result = RandomBytes(size, seed);
        EXPECT_EQ(FakeClWriteMem(buffer, 0, result.data(), size), size);
        return result;
    };
    // Each step performs `before`, then calls UpdateOutput once on `host` and expects that status
    // and that many driver reads. The steps share one executor and build on each other, so their
    // order matters.
    struct Step {
        const char* name;
        std::function<void()> before; // a launch, a new run or nothing
        zu::BaseBuffer* host;
        uint32_t status;
        unsigned reads;
    };
    const std::vector<unsigned char> first = fill(601);
    std::vector<unsigned char> result = first;
    // The first launch is read once into A and once into B, and the repeated call for A reads
    // nothing. BeginRun then withdraws that result: although the device buffer already holds new
    // bytes, nothing is read until the next Run. The short buffer is refused even before there is
    // a launch, because the size check comes first.
    const std::vector<Step> steps = {
        {"before the first launch: nothing of a run to copy", [&] { op.BeginRun(); }, &outA, vexa::SUCCESS, 0},
        {"a short buffer is refused, launch or not", [] {}, &outShort, vexa::FAILURE, 0},
        {"after the launch", [&] { ASSERT_EQ(op.Run(), vexa::SUCCESS); }, &outA, vexa::SUCCESS, 1},
        {"the same launch again", [] {}, &outA, vexa::SUCCESS, 0},
        {"the same launch into another buffer", [] {}, &outB, vexa::SUCCESS, 1},
        {"a new run before its launch: no earlier result", [&] { op.BeginRun(); result = fill(602); }, &outA,
            vexa::SUCCESS, 0},
        {"the new run's launch", [&] { ASSERT_EQ(op.Run(), vexa::SUCCESS); }, &outA, vexa::SUCCESS, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Copied before the step acts, so that a step expecting no read can show that A kept
        // exactly its earlier bytes.
        const std::vector<unsigned char> heldA = a;
        step.before();
        // Counted after `before` has run, so only the reads made by UpdateOutput itself are
        // measured.
        const unsigned before = reads();
        EXPECT_EQ(op.UpdateOutput(0, *step.host), step.status);
        EXPECT_EQ(reads() - before, step.reads);
        if (step.host == &outA) {
            EXPECT_TRUE(SameBytes(a, step.reads == 1 ? result : heldA));
        }
    }
    // Nothing was copied into B after the second launch, so it must still hold the bytes of the
    // first.
    EXPECT_TRUE(SameBytes(b, first)) << "the other buffer holds the first run's result";
}

// A host buffer that claims more than 4 GiB: its size is compared in 64 bits
// (its low 32 bits alone say 2 bytes), and exactly the device buffer's bytes move.
TEST(OpExecutorTransferTest, AHostSizeOver4GiBIsNotCutTo32Bits)
{
    // Only the claimed size is that large; the memory behind it is exactly as big as the device
    // buffer. Moving the claimed number of bytes would run past its end, and cutting the size to 2
    // would have the update refused as too short. The shift needs a 64-bit size_t.
    const size_t claimed = (size_t{1} << 32) + 2;
    {
        Wired wired(B2I_NODE);
        ASSERT_NE(wired.executor, nullptr);
        const cl_mem buffer = MemArg(wired.kernel, 2);
        const std::vector<unsigned char> host = RandomBytes(FakeClMemSize(buffer), 501);
        platform::HiLogCapture capture;
        // The const_cast is needed because BaseBuffer takes a non-const pointer for both
        // directions; UpdateInput only reads from it.
        EXPECT_EQ(wired.executor->UpdateInput(0, zu::BaseBuffer(const_cast<unsigned char*>(host.data()), claimed)),
            vexa::SUCCESS);
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
        EXPECT_TRUE(SameBytes(DeviceBytes(buffer), host));
    }
    Wired wired(I2B_NODE);
    ASSERT_NE(wired.executor, nullptr);
    const cl_mem buffer = MemArg(wired.kernel, 3);
    const std::vector<unsigned char> result = RandomBytes(FakeClMemSize(buffer), 502);
    ASSERT_EQ(FakeClWriteMem(buffer, 0, result.data(), result.size()), result.size());
    std::vector<unsigned char> host(result.size(), 0);
    zu::BaseBuffer out(host.data(), claimed);
    ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);
    platform::HiLogCapture capture;
    EXPECT_EQ(wired.executor->UpdateOutput(0, out), vexa::SUCCESS);
    EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
    EXPECT_TRUE(SameBytes(host, result));
}

// A transfer the driver refuses fails the update: the host must not take the
// bytes as moved.
TEST(OpExecutorTransferTest, ARefusedTransferFailsTheUpdate)
{
    {
        Wired wired(B2I_NODE);
        ASSERT_NE(wired.executor, nullptr);
        const std::vector<unsigned char> host = RandomBytes(HalfBytes(B2I_NODE.in), 503);
        platform::HiLogCapture capture;
        FakeClFailCall("clEnqueueWriteBuffer", 1, CL_OUT_OF_RESOURCES);
        const uint32_t ret =
            wired.executor->UpdateInput(0, zu::BaseBuffer(const_cast<unsigned char*>(host.data()), host.size()));
        // Disarms the fault. Had UpdateInput never reached the driver, the fault would otherwise
        // still be pending and hit an unrelated transfer later.
        FakeClFailCall("clEnqueueWriteBuffer", 0, CL_SUCCESS);
        EXPECT_EQ(ret, vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture),
            (Lines{SaidLine("E", MEMORY_FILE, "WriteCLBuffer", "OpenclEnqueueWriteBuffer failed")}));
    }
    Wired wired(I2B_NODE);
    ASSERT_NE(wired.executor, nullptr);
    std::vector<unsigned char> host(HalfBytes(I2B_NODE.out), 0);
    zu::BaseBuffer out(host.data(), host.size());
    // Without a launch UpdateOutput succeeds without reading anything, and the armed fault would
    // never be met.
    ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);
    platform::HiLogCapture capture;
    FakeClFailCall("clEnqueueReadBuffer", 1, CL_OUT_OF_RESOURCES);
    const uint32_t ret = wired.executor->UpdateOutput(0, out);
    FakeClFailCall("clEnqueueReadBuffer", 0, CL_SUCCESS);
    EXPECT_EQ(ret, vexa::FAILURE);
    EXPECT_EQ(tarvo_test::Lines(capture),
        (Lines{SaidLine("E", MEMORY_FILE, "ReadCLBuffer", "OpenclEnqueueReadBuffer failed -5")}));
}

// Both update calls are made on every kind of executor, so the direction that does not concern one
// must succeed as a no-op: no driver transfer, no log line, and host byte and device buffer
// unchanged. ResizeBilinear has no buffer at all and ignores both.
TEST(OpExecutorTransferTest, TransfersThatMeanNothingForAnExecutorTouchNothing)
{
    struct Case {
        Node node;
        bool input; // UpdateInput, else UpdateOutput
        int bufferArg;
    };
    const Case cases[] = {
        {B2I_NODE, false, 2},
        {I2B_NODE, true, 3},
        {RESIZE_NODE, true, -1},
        {RESIZE_NODE, false, -1},
    };
    const char* const transfers[] = {"clEnqueueWriteBuffer", "clEnqueueReadBuffer", "clEnqueueReadImage"};
    constexpr unsigned char SENTINEL = 0xA5;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << (c.input ? ", UpdateInput" : ", UpdateOutput"));
        Wired wired(c.node);
        ASSERT_NE(wired.executor, nullptr);
        // Stays empty for a node without a buffer; where there is one, it is filled with known
        // bytes so that an unwanted write would show.
        std::vector<unsigned char> deviceBefore;
        if (c.bufferArg >= 0) {
            const cl_mem buffer = MemArg(wired.kernel, static_cast<cl_uint>(c.bufferArg));
            deviceBefore = RandomBytes(FakeClMemSize(buffer), 501);
            ASSERT_EQ(FakeClWriteMem(buffer, 0, deviceBefore.data(), deviceBefore.size()), deviceBefore.size());
        }
        // One counter for each entry of `transfers`; the 3 here and in both loops has to follow
        // the length of that array.
        unsigned callsBefore[3];
        for (size_t i = 0; i < 3; ++i) {
            callsBefore[i] = FakeClCallCount(transfers[i]);
        }
        // Far smaller than any device buffer: a transfer that did anything would be refused.
        unsigned char host[1] = {SENTINEL};
        zu::BaseBuffer buffer(host, sizeof(host));
        platform::HiLogCapture capture;

        EXPECT_EQ(c.input ? wired.executor->UpdateInput(0, buffer) : wired.executor->UpdateOutput(0, buffer),
            vexa::SUCCESS);
        EXPECT_EQ(host[0], SENTINEL);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(FakeClCallCount(transfers[i]), callsBefore[i]) << transfers[i];
        }
        if (c.bufferArg >= 0) {
            EXPECT_TRUE(SameBytes(DeviceBytes(MemArg(wired.kernel, static_cast<cl_uint>(c.bufferArg))), deviceBefore));
        }
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
    }
}

TEST(OpExecutorRunTest, RunsKeepOnlyTheLatestEventAndDestructionReleasesEverythingOnce)
{
    struct Case {
        Node node;
        // Buffer2Image owns both its buffer and its output image, Image2Buffer only the buffer,
        // ResizeBilinear only the output image. The producer's input image is deliberately not
        // counted.
        unsigned memsOwned; // device buffer and output image
    };
    const Case cases[] = {{B2I_NODE, 2}, {I2B_NODE, 1}, {RESIZE_NODE, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node);
        const DriverObjects before;
        const unsigned eventsLive = FakeClLive("event");
        Wired wired(c.node);
        ASSERT_NE(wired.executor, nullptr);
        // The Wired also creates the input image, which counts as made but is not the executor's
        // to release. For Image2Buffer that is 2 made against 1 owned, and the gap closes only
        // when the Wired frees the image.
        const unsigned memsMade = c.memsOwned + (TakesInputImage(c.node) ? 1 : 0);
        // Each launch yields a new event and drops the one before, so exactly one stays alive
        // however often Run is called. After three runs that makes 3 created and 2 released;
        // destruction releases the third.
        for (int run = 1; run <= 3; ++run) {
            ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS) << "run " << run;
            EXPECT_EQ(FakeClLive("event"), eventsLive + 1) << "after run " << run;
        }
        EXPECT_TRUE(before.Churn("event", 3, 2));

        wired.executor.reset();
        EXPECT_TRUE(before.Churn("kernel", 1, 1));
        EXPECT_TRUE(before.Churn("event", 3, 3));
        EXPECT_TRUE(before.Churn("mem", memsMade, c.memsOwned));
        // Called explicitly because the Wired's own destructor would run only after the Balanced
        // check below.
        wired.Release();
        EXPECT_TRUE(before.Balanced());
    }
}

TEST(OpExecutorRunTest, AFailedLaunchIsReportedAndTheNextOneRecovers)
{
    const DriverObjects before;
    const unsigned eventsLive = FakeClLive("event");
    {
        Wired wired(B2I_NODE);
        ASSERT_NE(wired.executor, nullptr);
        // This first launch leaves an event behind, so that the failing one has something to
        // discard.
        ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);

        platform::HiLogCapture capture;
        FakeClFailCall("clEnqueueNDRangeKernel", 1, CL_OUT_OF_RESOURCES);
        EXPECT_EQ(wired.executor->Run(), vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture), (Lines{CheckLine(KERNEL_FILE, "RunKernel", "ret == CL_SUCCESS"),
                                                  SaidLine("E", BASE_FILE, "Run", "ret 1"),
                                                  SaidLine("I", BASE_FILE, "Run", "op node(Buffer2Image): its launch failed")}));
        EXPECT_EQ(FakeClLive("event"), eventsLive) << "the earlier event went, no new one came";

        // Arbitrary, distinct start values: a failed GetProfiling must leave both variables alone,
        // and it must not report the times of the earlier successful launch.
        unsigned long start = 7;
        unsigned long end = 9;
        EXPECT_EQ(wired.executor->GetProfiling(start, end), vexa::FAILURE);
        EXPECT_EQ(start, 7UL);
        EXPECT_EQ(end, 9UL);
        (void)capture.Take();

        // The injected failure covered one call only, so this launch goes through without a new
        // Init or new bindings. The log lines of the failed profiling query were discarded just
        // above, which lets the check below demand silence.
        EXPECT_EQ(wired.executor->Run(), vexa::SUCCESS);
        EXPECT_EQ(FakeClLive("event"), eventsLive + 1);
        EXPECT_EQ(tarvo_test::Lines(capture), Lines{});
    }
    EXPECT_TRUE(before.Balanced());
}

TEST(OpExecutorRunTest, ProfilingReportsTheLatestLaunchAndNothingBeforeTheFirst)
{
    Wired wired(RESIZE_NODE);
    ASSERT_NE(wired.executor, nullptr);
    unsigned long start = 11;
    unsigned long end = 13;
    {
        platform::HiLogCapture capture;
        // Before the first launch there is no event to query, so the call fails with a single log
        // line and leaves 11 and 13 in place.
        EXPECT_EQ(wired.executor->GetProfiling(start, end), vexa::FAILURE);
        EXPECT_EQ(tarvo_test::Lines(capture),
            (Lines{CheckLine(KERNEL_FILE, "GetEventProfilingInfo", "ret == CL_SUCCESS")}));
        EXPECT_EQ(start, 11UL);
        EXPECT_EQ(end, 13UL);
    }
    // Past 32 bits, as device clocks are.
    struct Times {
        cl_ulong start;
        cl_ulong end;
    };
    const Times launches[] = {{0x100000010ULL, 0x100000500ULL}, {0x2000000000ULL, 0x2000001234ULL}};
    for (const Times& t : launches) {
        // The driver stamps these times on an event when it is launched, so they have to be set
        // before each Run.
        FakeClSetProfilingTimes(t.start, t.end);
        ASSERT_EQ(wired.executor->Run(), vexa::SUCCESS);
    }
    // Set after the last launch, so these times belong to no event. GetProfiling must still return
    // those of the second launch, not 1000 and 3000 and not the first launch's. Holding
    // 0x2000000000 in an unsigned long takes a platform where that type has 64 bits.
    FakeClSetProfilingTimes(1000, 3000);
    EXPECT_EQ(wired.executor->GetProfiling(start, end), vexa::SUCCESS);
    EXPECT_EQ(start, launches[1].start);
    EXPECT_EQ(end, launches[1].end);
}

} // namespace
