// Runs the embedded OpenCL C programs on a real OpenCL implementation (the
// first device of the platform named by TARVO_TEST_OPENCL_PLATFORM) and
// checks them against the mathematical definitions, computed in double
// precision.
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"
#include "tests/cls/tarvo/resize_reference.h"
#include "tests/opencl_configuration.h"

namespace {

using tarvo_test::CompareResize;
using tarvo_test::Describe;
using tarvo_test::Dims;
using tarvo_test::DoubleToHalf;
using tarvo_test::HalfToDouble;
using tarvo_test::BitsOfFloat;
using tarvo_test::FloatOfBits;
using tarvo_test::HalfValue;
using tarvo_test::NearestHalf;
using tarvo_test::IsHalfNan;
using tarvo_test::RandomHalves;
using tarvo_test::ResizeComparison;

// ------------------------------------------------------------- OpenCL ----

std::string ClError(const char* call, cl_int err)
{
    return std::string(call) + " failed: " + tarvo::OpenclErrorName(err) + " (" + std::to_string(err) + ")";
}

#define CL_ASSERT(call)                                                \
    do {                                                               \
        const cl_int clErr_ = (call);                                  \
        ASSERT_EQ(clErr_, CL_SUCCESS) << ClError(#call, clErr_);       \
    } while (0)

// Sole owner of one memory object or kernel.
template <typename T, cl_int (*Release)(T)>
class ClHandle {
public:
    ClHandle() = default;
    ~ClHandle() { Reset(); }
    ClHandle(const ClHandle&) = delete;
    ClHandle& operator=(const ClHandle&) = delete;
    void Reset(T value = nullptr)
    {
        if (handle_ != nullptr) {
            Release(handle_);
        }
        handle_ = value;
    }
    T Get() const { return handle_; }

private:
    T handle_ = nullptr;
};
using Mem = ClHandle<cl_mem, clReleaseMemObject>;
using Kernel = ClHandle<cl_kernel, clReleaseKernel>;

// How a test builds the texts: as the plug-in builds them for this device;
// with the fallback option (on a half-capable device, where that is not its
// own path); or with the fallback option and the rounding on the float's
// bits, which the fallback takes where the compiler offers no hardware
// float-to-half conversion (GPUs, simulators) and which must give the same bits.
enum class Path { DEVICE, FALLBACK, FALLBACK_IN_BITS };
constexpr size_t PATH_COUNT = 3;
const char ROUNDING_IN_BITS_OPTION[] = "-DTARVO_HALF_ROUNDING_IN_BITS";

// The device, its context and queue, and the programs built from the texts
// the library holds, for each path; set up on first use, released when the test
// program ends (from the test environment's tear-down: Oclgrind crashes when a
// program is released from an exit handler).
class ClEnv {
public:
    static ClEnv& GetInstance()
    {
        static ClEnv env;
        return env;
    }
    ~ClEnv() { Release(); }

    void Release()
    {
        for (auto& programs : programs_) {
            for (auto& program : programs) {
                if (program.second != nullptr) {
                    clReleaseProgram(program.second);
                }
            }
            programs.clear();
        }
        if (queue_ != nullptr) {
            clReleaseCommandQueue(queue_);
            queue_ = nullptr;
        }
        if (context_ != nullptr) {
            clReleaseContext(context_);
            context_ = nullptr;
        }
        if (error_.empty()) {
            error_ = "OpenCL already released";
        }
    }

    const std::string& Error() const { return error_; }
    cl_context Context() const { return context_; }
    cl_command_queue Queue() const { return queue_; }
    cl_device_id Device() const { return device_; }
    // The device runs the native half path (and can build the fallback too).
    bool Fp16() const { return fp16_; }

    // A new kernel of the program that defines kernelName, built for `path`.
    cl_kernel CreateKernel(const std::string& kernelName, cl_int& err, Path path = Path::DEVICE) const
    {
        static const std::map<std::string, std::string> PROGRAM_OF = {
            {"NCHWBufferToImage", "buffer2image"},
            {"ImageToNCHWBuffer", "image2buffer"},
            {"Bilinear", "upsample"},
            {"BilinearAlignCorners", "upsample"},
            {"BilinearAlignCornersFloat", "upsample"},
        };
        // Without cl_khr_fp16 the device's own build is the fallback build.
        const Path built = path == Path::FALLBACK && !fp16_ ? Path::DEVICE : path;
        const std::map<std::string, cl_program>& programs = programs_[static_cast<size_t>(built)];
        const auto program = programs.find(PROGRAM_OF.at(kernelName));
        if (program == programs.end()) {
            err = CL_INVALID_PROGRAM;
            return nullptr;
        }
        return clCreateKernel(program->second, kernelName.c_str(), &err);
    }

    // Builds `source` for the device with `options`; empty on success, else
    // the error and the driver's log. The program goes to the caller.
    std::string Build(const std::string& name, const std::string& source, const char* options,
                      cl_program& program) const
    {
        const char* text = source.c_str();
        const size_t size = source.size();
        cl_int err = CL_SUCCESS;
        program = clCreateProgramWithSource(context_, 1, &text, &size, &err);
        if (err != CL_SUCCESS) {
            return ClError("clCreateProgramWithSource", err);
        }
        err = clBuildProgram(program, 1, &device_, options, nullptr, nullptr);
        if (err != CL_SUCCESS) {
            size_t logSize = 0;
            clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logSize);
            std::string log(logSize, '\0');
            clGetProgramBuildInfo(program, device_, CL_PROGRAM_BUILD_LOG, logSize, &log[0], nullptr);
            return ClError("clBuildProgram", err) + " for \"" + name + "\":\n" + log;
        }
        return "";
    }

private:
    ClEnv() { error_ = SetUp(); }

    std::string SetUp()
    {
        cl_uint count = 0;
        cl_int err = clGetPlatformIDs(0, nullptr, &count);
        if (err != CL_SUCCESS || count == 0) {
            return "no OpenCL platform found (" + ClError("clGetPlatformIDs", err) + ")";
        }
        std::vector<cl_platform_id> platforms(count);
        err = clGetPlatformIDs(count, platforms.data(), nullptr);
        if (err != CL_SUCCESS) {
            return ClError("clGetPlatformIDs", err);
        }
        // The platform named by the test's environment (the first one when
        // none is named): a missing implementation fails, never stands in.
        const char* expected = tarvo_test::ExpectedOpenclPlatform();
        cl_platform_id platform = nullptr;
        std::string platformName;
        std::string seen;
        for (cl_platform_id candidate : platforms) {
            const std::string name = InfoString(clGetPlatformInfo, candidate, CL_PLATFORM_NAME);
            seen += " \"" + name + "\"";
            if (platform == nullptr && (expected == nullptr || name.find(expected) != std::string::npos)) {
                platform = candidate;
                platformName = name;
            }
        }
        if (platform == nullptr) {
            return std::string("no OpenCL platform named \"") + expected + "\" (found" + seen + ")";
        }
        cl_device_id device = nullptr;
        err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
        if (err != CL_SUCCESS) {
            return ClError("clGetDeviceIDs", err);
        }
        std::string extensions = InfoString(clGetDeviceInfo, device, CL_DEVICE_EXTENSIONS);
        std::istringstream words(extensions);
        fp16_ = std::find(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>(),
                          "cl_khr_fp16") != std::istream_iterator<std::string>();
        std::printf("OpenCL platform \"%s\", device \"%s\", %s\n", platformName.c_str(),
                    InfoString(clGetDeviceInfo, device, CL_DEVICE_NAME).c_str(),
                    fp16_ ? "cl_khr_fp16: native half path" : "no cl_khr_fp16: built with the fallback option");
        const std::string mismatch = tarvo_test::Fp16Mismatch(fp16_);
        if (!mismatch.empty()) {
            return mismatch;
        }

        context_ = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
        if (err != CL_SUCCESS) {
            return ClError("clCreateContext", err);
        }
        queue_ = clCreateCommandQueue(context_, device, 0, &err);
        if (err != CL_SUCCESS) {
            return ClError("clCreateCommandQueue", err);
        }
        device_ = device;
        // A half-capable device builds the fallback too, so the paths can be
        // compared; every device builds the rounding in bits.
        const std::string fallback = tarvo::OPENCL_HALF_FALLBACK_OPTION;
        const std::string inBits = fallback + " " + ROUNDING_IN_BITS_OPTION;
        const struct {
            Path path;
            const char* options;
        } builds[] = {{Path::DEVICE, fp16_ ? nullptr : fallback.c_str()},
                      {Path::FALLBACK, fallback.c_str()},
                      {Path::FALLBACK_IN_BITS, inBits.c_str()}};
        for (const auto& build : builds) {
            if (build.path == Path::FALLBACK && !fp16_) {
                continue; // the device's own build
            }
            for (const auto& text : tarvo::OPENCL_PROGRAM_TEXTS) {
                const std::string source(text.text, text.size);
                const std::string error = Build(text.name, source, build.options,
                                                programs_[static_cast<size_t>(build.path)][text.name]);
                if (!error.empty()) {
                    return error;
                }
            }
        }
        return "";
    }

    // A string property of a platform or device, by the size protocol.
    template <typename Object>
    static std::string InfoString(cl_int (*getInfo)(Object, cl_uint, size_t, void*, size_t*), Object object,
                                  cl_uint what)
    {
        size_t size = 0;
        getInfo(object, what, 0, nullptr, &size);
        std::string value(size, '\0');
        getInfo(object, what, size, &value[0], nullptr);
        return value.c_str();
    }

    std::string error_;
    bool fp16_ = false;
    cl_device_id device_ = nullptr;
    cl_context context_ = nullptr;
    cl_command_queue queue_ = nullptr;
    std::map<std::string, cl_program> programs_[PATH_COUNT]; // FALLBACK only on a half-capable device
};

// One kernel argument, bound by index in list order.
struct Arg {
    Arg(int v) : size(sizeof(cl_int)), i(v) {}
    Arg(float v) : size(sizeof(cl_float)), f(v) {}
    Arg(cl_mem v) : size(sizeof(cl_mem)), m(v) {}
    const void* Ptr() const { return size == sizeof(cl_mem) ? static_cast<const void*>(&m)
                                     : (static_cast<const void*>(&i)); }
    size_t size;
    union {
        cl_int i;
        cl_float f;
        cl_mem m;
    };
};

void RunKernel(const std::string& name, const std::vector<Arg>& args, size_t globalX, size_t globalY,
               Path path = Path::DEVICE)
{
    ClEnv& env = ClEnv::GetInstance();
    cl_int err = CL_SUCCESS;
    Kernel kernel;
    kernel.Reset(env.CreateKernel(name, err, path));
    ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateKernel", err) << " for " << name;
    for (size_t index = 0; index < args.size(); ++index) {
        err = clSetKernelArg(kernel.Get(), static_cast<cl_uint>(index), args[index].size, args[index].Ptr());
        ASSERT_EQ(err, CL_SUCCESS) << ClError("clSetKernelArg", err) << " for " << name << " arg " << index;
    }
    const size_t global[2] = {globalX, globalY};
    CL_ASSERT(clEnqueueNDRangeKernel(env.Queue(), kernel.Get(), 2, nullptr, global, nullptr, 0, nullptr, nullptr));
    CL_ASSERT(clFinish(env.Queue()));
}

void MakeImage(int width, int height, Mem& image)
{
    const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc;
    std::memset(&desc, 0, sizeof(desc));
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = static_cast<size_t>(width);
    desc.image_height = static_cast<size_t>(height);
    cl_int err = CL_SUCCESS;
    image.Reset(clCreateImage(ClEnv::GetInstance().Context(), CL_MEM_READ_WRITE, &format, &desc, nullptr, &err));
    ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateImage", err);
}

// Pixels as 4 halves each, rows packed.
void WriteImage(const Mem& image, int width, int height, const std::vector<uint16_t>& pixels)
{
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    CL_ASSERT(clEnqueueWriteImage(ClEnv::GetInstance().Queue(), image.Get(), CL_TRUE, origin, region, 0, 0,
                                  pixels.data(), 0, nullptr, nullptr));
}

void ReadImage(const Mem& image, int width, int height, std::vector<uint16_t>& pixels)
{
    pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {static_cast<size_t>(width), static_cast<size_t>(height), 1};
    CL_ASSERT(clEnqueueReadImage(ClEnv::GetInstance().Queue(), image.Get(), CL_TRUE, origin, region, 0, 0,
                                 pixels.data(), 0, nullptr, nullptr));
}

void MakeBuffer(const std::vector<uint16_t>& data, Mem& buffer)
{
    cl_int err = CL_SUCCESS;
    buffer.Reset(clCreateBuffer(ClEnv::GetInstance().Context(), CL_MEM_READ_WRITE, data.size() * 2, nullptr, &err));
    ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateBuffer", err);
    CL_ASSERT(clEnqueueWriteBuffer(ClEnv::GetInstance().Queue(), buffer.Get(), CL_TRUE, 0, data.size() * 2,
                                   data.data(), 0, nullptr, nullptr));
}

void ReadBuffer(const Mem& buffer, std::vector<uint16_t>& data)
{
    CL_ASSERT(clEnqueueReadBuffer(ClEnv::GetInstance().Queue(), buffer.Get(), CL_TRUE, 0, data.size() * 2,
                                  data.data(), 0, nullptr, nullptr));
}

class ClRelease : public ::testing::Environment {
public:
    void TearDown() override { ClEnv::GetInstance().Release(); }
};
::testing::Environment* const CL_RELEASE = ::testing::AddGlobalTestEnvironment(new ClRelease);

#define REQUIRE_CL_ENV()                                                                 \
    do {                                                                                 \
        ASSERT_TRUE(ClEnv::GetInstance().Error().empty()) << ClEnv::GetInstance().Error(); \
    } while (0)

// The paths a test can run here: the device's own, the fallback build too on
// a half-capable device, and the fallback with its rounding in bits.
std::vector<Path> PathsToRun()
{
    if (ClEnv::GetInstance().Fp16()) {
        return {Path::DEVICE, Path::FALLBACK, Path::FALLBACK_IN_BITS};
    }
    return {Path::DEVICE, Path::FALLBACK_IN_BITS};
}

// The fallback rounds every half operation to half: no fused multiply-add.
bool RoundsEveryStep(Path path)
{
    return path != Path::DEVICE || !ClEnv::GetInstance().Fp16();
}

const char* PathName(Path path)
{
    if (path == Path::FALLBACK_IN_BITS) {
        return "fallback (rounding in bits)";
    }
    return RoundsEveryStep(path) ? "fallback" : "native";
}

// ------------------------------------------------------------- tensors ----

// Pixel component (x, y, k) of the image holding a tensor: channel
// 4 * (x / W) + k of batch y / H, row y % H, column x % W; zero past C.
uint16_t ImageComponentOf(const Dims& d, const std::vector<uint16_t>& tensor, int x, int y, int k)
{
    const int ch = 4 * (x / d.w) + k;
    return ch < d.c ? tensor[d.Index(y / d.h, ch, y % d.h, x % d.w)] : 0;
}

// "NCHWBufferToImage" over the whole image of d, with the bounds given, from
// a buffer holding `tensor` into an existing image.
void BufferToImage(const Dims& d, const std::vector<uint16_t>& tensor, const Mem& image, int boundX, int boundY)
{
    Mem buffer;
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(tensor, buffer));
    ASSERT_NO_FATAL_FAILURE(RunKernel("NCHWBufferToImage", {boundX, boundY, buffer.Get(), image.Get(), d.h, d.w, d.c},
                                      d.ImageWidth(), d.ImageHeight()));
}

// "ImageToNCHWBuffer" likewise, into a buffer that starts as `data` (it may
// be longer than the tensor); `data` then holds the whole buffer.
void ImageToBuffer(const Dims& d, const Mem& image, std::vector<uint16_t>& data, int boundX, int boundY)
{
    Mem buffer;
    ASSERT_NO_FATAL_FAILURE(MakeBuffer(data, buffer));
    ASSERT_NO_FATAL_FAILURE(RunKernel("ImageToNCHWBuffer", {boundX, boundY, image.Get(), buffer.Get(), d.h, d.w, d.c},
                                      d.ImageWidth(), d.ImageHeight()));
    ASSERT_NO_FATAL_FAILURE(ReadBuffer(buffer, data));
}

void Upload(const Dims& d, const std::vector<uint16_t>& tensor, Mem& image)
{
    ASSERT_NO_FATAL_FAILURE(MakeImage(d.ImageWidth(), d.ImageHeight(), image));
    ASSERT_NO_FATAL_FAILURE(BufferToImage(d, tensor, image, d.ImageWidth(), d.ImageHeight()));
}

void Download(const Dims& d, const Mem& image, std::vector<uint16_t>& tensor)
{
    tensor.assign(d.Count(), 0);
    ASSERT_NO_FATAL_FAILURE(ImageToBuffer(d, image, tensor, d.ImageWidth(), d.ImageHeight()));
}

// Checks the image of a tensor pixel by pixel, filler components included.
void ExpectImageHolds(const Dims& d, const std::vector<uint16_t>& tensor, const std::vector<uint16_t>& pixels,
                      const std::string& what)
{
    for (int y = 0; y < d.ImageHeight(); ++y) {
        for (int x = 0; x < d.ImageWidth(); ++x) {
            for (int k = 0; k < 4; ++k) {
                const uint16_t want = ImageComponentOf(d, tensor, x, y, k);
                const uint16_t got = pixels[(static_cast<size_t>(y) * d.ImageWidth() + x) * 4 + k];
                if (got != want) {
                    ADD_FAILURE() << what << " " << Describe(d) << ": pixel (" << x << ", " << y << ") component "
                                  << k << " is 0x" << std::hex << got << ", expected 0x" << want;
                    return;
                }
            }
        }
    }
}

// ------------------------------------------------------------ the tests ----

TEST(OpenclKernelsTest, HostHalfHelpersRoundTripEveryFiniteHalf)
{
    for (uint32_t bits = 0; bits < 0x10000; ++bits) {
        const auto half = static_cast<uint16_t>(bits);
        if ((half & 0x7c00) == 0x7c00) {
            continue;
        }
        ASSERT_EQ(DoubleToHalf(HalfToDouble(half)), half) << "half 0x" << std::hex << bits;
    }
    // Ties go to even.
    EXPECT_EQ(DoubleToHalf(1.0 + std::ldexp(1.0, -11)), 0x3c00);
    EXPECT_EQ(DoubleToHalf(1.0 + 3 * std::ldexp(1.0, -11)), 0x3c02);
}

TEST(OpenclKernelsTest, EmbeddedTextsAreTheSourceFiles)
{
    const char* names[] = {"buffer2image", "image2buffer", "upsample"};
    for (size_t i = 0; i < tarvo::OPENCL_PROGRAM_TEXT_COUNT; ++i) {
        const auto& text = tarvo::OPENCL_PROGRAM_TEXTS[i];
        ASSERT_STREQ(text.name, names[i]);
        std::ifstream file(std::string(TARVO_CL_SOURCE_DIR) + "/" + names[i] + ".cl", std::ios::binary);
        ASSERT_TRUE(file.good()) << names[i];
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(std::string(text.text, text.size), bytes) << names[i];
    }
}

// Every half bit pattern through buffer -> image -> buffer, with the image
// itself read back in between.
TEST(OpenclKernelsTest, ConversionsKeepEveryHalfBitPattern)
{
    REQUIRE_CL_ENV();
    const Dims d = {1, 4, 128, 128};
    std::vector<uint16_t> tensor(d.Count());
    for (size_t i = 0; i < tensor.size(); ++i) {
        tensor[i] = static_cast<uint16_t>(i);
    }
    Mem image;
    ASSERT_NO_FATAL_FAILURE(Upload(d, tensor, image));
    std::vector<uint16_t> pixels;
    ASSERT_NO_FATAL_FAILURE(ReadImage(image, d.ImageWidth(), d.ImageHeight(), pixels));
    std::vector<uint16_t> back;
    ASSERT_NO_FATAL_FAILURE(Download(d, image, back));

    // Every pattern but NaN is kept bit for bit. A NaN stays a NaN of the
    // same sign; its payload may change where values pass through float
    // (the fallback path: PoCL quiets signalling NaNs on the way into the
    // image and turns every NaN into 0x7fff on the way out).
    auto same = [](uint16_t want, uint16_t got) {
        if (IsHalfNan(want)) {
            return IsHalfNan(got) && (got & 0x8000) == (want & 0x8000);
        }
        return got == want;
    };
    int nanPayloadsChanged = 0;
    for (size_t i = 0; i < tensor.size(); ++i) {
        const int x = static_cast<int>(i % d.w);
        const int y = static_cast<int>((i / d.w) % d.h);
        const int k = static_cast<int>(i / (static_cast<size_t>(d.w) * d.h));
        const uint16_t inImage = pixels[(static_cast<size_t>(y) * d.ImageWidth() + x) * 4 + k];
        ASSERT_TRUE(same(tensor[i], inImage))
            << "buffer -> image: half 0x" << std::hex << tensor[i] << " became 0x" << inImage;
        ASSERT_TRUE(same(tensor[i], back[i]))
            << "buffer -> image -> buffer: half 0x" << std::hex << tensor[i] << " became 0x" << back[i];
        nanPayloadsChanged += back[i] != tensor[i] || inImage != tensor[i] ? 1 : 0;
    }
    std::printf("NaN patterns changed in the image or after the round trip: %d of 2046\n", nanPayloadsChanged);
}

// Image-to-buffer must drop the filler components and write only C
// channels: the buffer it fills is checked against a sentinel-filled one.
TEST(OpenclKernelsTest, FillerComponentsAreZeroAndDropped)
{
    REQUIRE_CL_ENV();
    const Dims table[] = {{1, 1, 3, 5}, {2, 3, 3, 2}, {1, 5, 3, 2}, {2, 6, 1, 3}, {1, 8, 5, 1}};
    unsigned seed = 11;
    for (const Dims& d : table) {
        SCOPED_TRACE(Describe(d));
        const std::vector<uint16_t> tensor = RandomHalves(d.Count(), 8.0, seed++);
        Mem image;
        ASSERT_NO_FATAL_FAILURE(Upload(d, tensor, image));
        std::vector<uint16_t> pixels;
        ASSERT_NO_FATAL_FAILURE(ReadImage(image, d.ImageWidth(), d.ImageHeight(), pixels));
        ExpectImageHolds(d, tensor, pixels, "buffer -> image");

        // Image with nonzero filler; the buffer behind the C channels has
        // room for one more block and must stay untouched there.
        std::vector<uint16_t> filled = RandomHalves(pixels.size(), 8.0, seed++);
        ASSERT_NO_FATAL_FAILURE(WriteImage(image, d.ImageWidth(), d.ImageHeight(), filled));
        const Dims wide = {d.n, d.Blocks() * 4 + 4, d.h, d.w};
        std::vector<uint16_t> out(wide.Count(), 0x7e5a);
        ASSERT_NO_FATAL_FAILURE(ImageToBuffer(d, image, out, d.ImageWidth(), d.ImageHeight()));
        for (size_t i = 0; i < out.size(); ++i) {
            uint16_t want = 0x7e5a;
            if (i < d.Count()) {
                const int col = static_cast<int>(i % d.w);
                const int row = static_cast<int>((i / d.w) % d.h);
                const int ch = static_cast<int>((i / (static_cast<size_t>(d.w) * d.h)) % d.c);
                const int b = static_cast<int>(i / (static_cast<size_t>(d.w) * d.h * d.c));
                const int x = (ch / 4) * d.w + col;
                const int y = b * d.h + row;
                want = filled[(static_cast<size_t>(y) * d.ImageWidth() + x) * 4 + ch % 4];
            }
            ASSERT_EQ(out[i], want) << "image -> buffer element " << i << " of " << d.Count();
        }
    }
}

// A work-item at or beyond the bounds given in the first two arguments
// writes nothing: each kernel runs over a whole image (or buffer) with
// smaller bounds, and everything outside them keeps its sentinel.
TEST(OpenclKernelsTest, WorkItemsOutsideTheBoundsWriteNothing)
{
    REQUIRE_CL_ENV();
    const uint16_t SENTINEL = 0x7e5a; // a NaN no kernel computes from finite data
    const Dims d = {2, 5, 3, 4};      // image 8 x 6
    const int boundX = 5;
    const int boundY = 4;
    const std::vector<uint16_t> tensor = RandomHalves(d.Count(), 4.0, 3);
    const size_t pixelCount = static_cast<size_t>(d.ImageWidth()) * d.ImageHeight();
    auto inBounds = [&](int x, int y) { return x < boundX && y < boundY; };

    {
        SCOPED_TRACE("NCHWBufferToImage");
        Mem image;
        ASSERT_NO_FATAL_FAILURE(MakeImage(d.ImageWidth(), d.ImageHeight(), image));
        ASSERT_NO_FATAL_FAILURE(
            WriteImage(image, d.ImageWidth(), d.ImageHeight(), std::vector<uint16_t>(pixelCount * 4, SENTINEL)));
        ASSERT_NO_FATAL_FAILURE(BufferToImage(d, tensor, image, boundX, boundY));
        std::vector<uint16_t> pixels;
        ASSERT_NO_FATAL_FAILURE(ReadImage(image, d.ImageWidth(), d.ImageHeight(), pixels));
        for (int y = 0; y < d.ImageHeight(); ++y) {
            for (int x = 0; x < d.ImageWidth(); ++x) {
                for (int k = 0; k < 4; ++k) {
                    const uint16_t want = inBounds(x, y) ? ImageComponentOf(d, tensor, x, y, k) : SENTINEL;
                    ASSERT_EQ(pixels[(static_cast<size_t>(y) * d.ImageWidth() + x) * 4 + k], want)
                        << "pixel (" << x << ", " << y << ") component " << k;
                }
            }
        }
    }
    {
        SCOPED_TRACE("ImageToNCHWBuffer");
        const std::vector<uint16_t> pixels = RandomHalves(pixelCount * 4, 4.0, 5);
        Mem image;
        std::vector<uint16_t> out(d.Count(), SENTINEL);
        ASSERT_NO_FATAL_FAILURE(MakeImage(d.ImageWidth(), d.ImageHeight(), image));
        ASSERT_NO_FATAL_FAILURE(WriteImage(image, d.ImageWidth(), d.ImageHeight(), pixels));
        ASSERT_NO_FATAL_FAILURE(ImageToBuffer(d, image, out, boundX, boundY));
        for (int b = 0; b < d.n; ++b) {
            for (int ch = 0; ch < d.c; ++ch) {
                for (int row = 0; row < d.h; ++row) {
                    for (int col = 0; col < d.w; ++col) {
                        const int x = (ch / 4) * d.w + col;
                        const int y = b * d.h + row;
                        const uint16_t want = inBounds(x, y)
                            ? pixels[(static_cast<size_t>(y) * d.ImageWidth() + x) * 4 + ch % 4] : SENTINEL;
                        ASSERT_EQ(out[d.Index(b, ch, row, col)], want)
                            << "element (" << b << ", " << ch << ", " << row << ", " << col << ")";
                    }
                }
            }
        }
    }
    for (const char* kernel : {"Bilinear", "BilinearAlignCorners", "BilinearAlignCornersFloat"}) {
        SCOPED_TRACE(kernel);
        Mem input;
        ASSERT_NO_FATAL_FAILURE(Upload(d, tensor, input));
        const Dims o = {d.n, d.c, 3, 4}; // same extents: output image 8 x 6 too
        Mem output;
        ASSERT_NO_FATAL_FAILURE(MakeImage(o.ImageWidth(), o.ImageHeight(), output));
        ASSERT_NO_FATAL_FAILURE(
            WriteImage(output, o.ImageWidth(), o.ImageHeight(), std::vector<uint16_t>(pixelCount * 4, SENTINEL)));
        ASSERT_NO_FATAL_FAILURE(RunKernel(kernel,
                                          {boundX, boundY, input.Get(), output.Get(), 1.0f, 1.0f, d.h, d.w, o.h, o.w},
                                          o.ImageWidth(), o.ImageHeight()));
        std::vector<uint16_t> pixels;
        ASSERT_NO_FATAL_FAILURE(ReadImage(output, o.ImageWidth(), o.ImageHeight(), pixels));
        for (int y = 0; y < o.ImageHeight(); ++y) {
            for (int x = 0; x < o.ImageWidth(); ++x) {
                for (int k = 0; k < 4; ++k) {
                    const uint16_t got = pixels[(static_cast<size_t>(y) * o.ImageWidth() + x) * 4 + k];
                    // Scale 1 copies the source; the copy is checked, not only "written".
                    const uint16_t want = inBounds(x, y) ? ImageComponentOf(d, tensor, x, y, k) : SENTINEL;
                    ASSERT_EQ(got, want) << "pixel (" << x << ", " << y << ") component " << k;
                }
            }
        }
    }
}

// ---------------------------------------------------------- resizing ----

struct ResizeCase {
    Dims in;
    int outH, outW;
    bool alignCorners;
    double range; // inputs uniform in [-range, range]
    bool small;   // part of the short table (TARVO_KERNEL_TEST_SMALL=1)
};

std::string Describe(const ResizeCase& c)
{
    return (c.alignCorners ? std::string("BilinearAlignCorners ") : std::string("Bilinear ")) + Describe(c.in) +
        " -> " + std::to_string(c.outH) + "x" + std::to_string(c.outW) + ", range " + std::to_string(c.range);
}

// Scales as the executor binds them; an output extent of 1 with aligned
// corners has no defined scale and gets 0.
float ScaleArg(bool alignCorners, int in, int out)
{
    if (alignCorners) {
        return out == 1 ? 0.0f : static_cast<float>(in - 1) / static_cast<float>(out - 1);
    }
    return static_cast<float>(in) / static_cast<float>(out);
}

// The short tables only (TARVO_KERNEL_TEST_SMALL=1: slow simulators).
bool OnlySmallCases()
{
    const char* smallOnly = std::getenv("TARVO_KERNEL_TEST_SMALL");
    return smallOnly != nullptr && std::strcmp(smallOnly, "1") == 0;
}

// One resize kernel from an uploaded input image of `in` into a new output
// image of `out`, with the scales the executor binds; `result` gets the NCHW
// halves of the output (downloaded on the device's own path).
void ResizeImage(const char* kernel, Path path, const Dims& in, const Mem& inImage, const Dims& out,
                 std::vector<uint16_t>& result)
{
    const bool align = std::strstr(kernel, "AlignCorners") != nullptr;
    Mem outImage;
    ASSERT_NO_FATAL_FAILURE(MakeImage(out.ImageWidth(), out.ImageHeight(), outImage));
    ASSERT_NO_FATAL_FAILURE(RunKernel(kernel,
                                      {out.ImageWidth(), out.ImageHeight(), inImage.Get(), outImage.Get(),
                                       ScaleArg(align, in.h, out.h), ScaleArg(align, in.w, out.w), in.h, in.w,
                                       out.h, out.w},
                                      out.ImageWidth(), out.ImageHeight(), path));
    ASSERT_NO_FATAL_FAILURE(Download(out, outImage, result));
}

class ResizeTest : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        std::printf("largest deviation from the double-precision reference, as a share of the tolerance: "
                    "Bilinear %.3g, BilinearAlignCorners %.3g\n",
                    largestShare_[0], largestShare_[1]);
    }
    static double largestShare_[2];
};
double ResizeTest::largestShare_[2] = {0.0, 0.0};

TEST_F(ResizeTest, MatchesTheBilinearDefinitions)
{
    REQUIRE_CL_ENV();
    const ResizeCase table[] = {
        // in (N, C, H, W)   out H, W  align  range  small
        {{1, 1, 5, 7}, 11, 13, false, 2.0, true},      // up
        {{2, 3, 9, 7}, 4, 3, false, 2.0, true},        // down
        {{1, 5, 7, 5}, 3, 11, false, 2.0, true},       // mixed
        {{2, 8, 5, 9}, 1, 4, false, 2.0, true},        // one output row
        {{1, 4, 3, 5}, 9, 15, false, 16000.0, true},   // large values
        {{1, 3, 61, 45}, 123, 91, false, 2.0, false},
        {{2, 5, 33, 65}, 17, 31, false, 100.0, false},
        {{1, 3, 5, 7}, 9, 13, true, 2.0, true},        // scale 0.5: exact half coordinates
        {{2, 5, 9, 7}, 5, 3, true, 2.0, true},         // scale 2 and 3
        {{1, 8, 7, 3}, 1, 9, true, 2.0, true},         // one output row: scale 0
        {{2, 1, 5, 9}, 11, 1, true, 2.0, true},        // one output column: scale 0
        {{1, 4, 7, 11}, 5, 17, true, 2.0, true},       // inexact scales
        {{1, 3, 61, 45}, 123, 91, true, 2.0, false},
        {{2, 5, 33, 65}, 17, 31, true, 100.0, false},
    };
    const bool onlySmall = OnlySmallCases();
    unsigned seed = 2024;
    for (const ResizeCase& c : table) {
        ++seed;
        if (onlySmall && !c.small) {
            continue;
        }
        SCOPED_TRACE(Describe(c));
        const Dims& in = c.in;
        const Dims out = {in.n, in.c, c.outH, c.outW};
        const std::vector<uint16_t> input = RandomHalves(in.Count(), c.range, seed);

        Mem inImage;
        ASSERT_NO_FATAL_FAILURE(Upload(in, input, inImage));
        std::vector<uint16_t> pixels;
        ASSERT_NO_FATAL_FAILURE(ReadImage(inImage, in.ImageWidth(), in.ImageHeight(), pixels));
        ExpectImageHolds(in, input, pixels, "buffer -> image");

        Mem outImage;
        ASSERT_NO_FATAL_FAILURE(MakeImage(out.ImageWidth(), out.ImageHeight(), outImage));
        const char* kernel = c.alignCorners ? "BilinearAlignCorners" : "Bilinear";
        ASSERT_NO_FATAL_FAILURE(RunKernel(kernel,
                                          {out.ImageWidth(), out.ImageHeight(), inImage.Get(), outImage.Get(),
                                           ScaleArg(c.alignCorners, in.h, out.h), ScaleArg(c.alignCorners, in.w, out.w),
                                           in.h, in.w, out.h, out.w},
                                          out.ImageWidth(), out.ImageHeight()));

        // Zero filler in the source blends to zero filler in the result.
        ASSERT_NO_FATAL_FAILURE(ReadImage(outImage, out.ImageWidth(), out.ImageHeight(), pixels));
        for (int y = 0; y < out.ImageHeight(); ++y) {
            for (int x = (out.Blocks() - 1) * out.w; x < out.ImageWidth(); ++x) {
                for (int k = out.c - 4 * (out.Blocks() - 1); k < 4; ++k) {
                    ASSERT_EQ(pixels[(static_cast<size_t>(y) * out.ImageWidth() + x) * 4 + k], 0)
                        << "filler of pixel (" << x << ", " << y << ") component " << k;
                }
            }
        }

        std::vector<uint16_t> result;
        ASSERT_NO_FATAL_FAILURE(Download(out, outImage, result));
        // Each element is held to its tolerance (derived in resize_reference.h)
        // around the double-precision reference; whole aligned-corner
        // coordinates are exact.
        const ResizeComparison cmp = CompareResize(in, input, c.outH, c.outW, c.alignCorners, result);
        if (!cmp.ok) {
            ADD_FAILURE() << Describe(c) << ": first mismatch at " << cmp.firstMismatch;
        }
        const int mode = c.alignCorners ? 1 : 0;
        const double caseShare = cmp.largestShare;
        std::printf("%s: largest |deviation| %.6g, %.3g of the tolerance\n", Describe(c).c_str(), cmp.largestDeviation,
                    caseShare);
        largestShare_[mode] = std::max(largestShare_[mode], caseShare);
    }
}

// Aligned corners keep source coordinates as halves, which hold integers
// exactly only up to 2048: with scale 1 over 4100 columns (or rows), index o
// reads source index o rounded to the half grid (ties to even), so 2049 reads
// 2048 and 4097 reads 4096. Index 4099 rounds to 4100, past the last one: it
// must read the last column (row), not the zero border or the next batch.
TEST(OpenclKernelsTest, AlignCornersQuantiseCoordinatesToHalves)
{
    REQUIRE_CL_ENV();
    struct Axis {
        const char* name;
        Dims d;
    };
    const Axis axes[] = {{"columns", {1, 1, 1, 4100}}, {"rows", {2, 1, 4100, 1}}};
    for (const Axis& axis : axes) {
        const Dims& d = axis.d;
        const bool rows = d.h > 1;
        const int extent = rows ? d.h : d.w;
        std::vector<uint16_t> tensor(d.Count());
        for (size_t i = 0; i < tensor.size(); ++i) {
            tensor[i] = DoubleToHalf(static_cast<double>(i % 1000)); // exact, and distinct for neighbours
        }
        Mem input;
        ASSERT_NO_FATAL_FAILURE(Upload(d, tensor, input));
        for (const Path path : PathsToRun()) {
            SCOPED_TRACE(std::string(axis.name) + ", " + PathName(path) + " path");
            Mem output;
            ASSERT_NO_FATAL_FAILURE(MakeImage(d.ImageWidth(), d.ImageHeight(), output));
            ASSERT_NO_FATAL_FAILURE(RunKernel("BilinearAlignCorners",
                                              {d.ImageWidth(), d.ImageHeight(), input.Get(), output.Get(),
                                               rows ? 1.0f : 0.0f, rows ? 0.0f : 1.0f, d.h, d.w, d.h, d.w},
                                              d.ImageWidth(), d.ImageHeight(), path));
            std::vector<uint16_t> result;
            ASSERT_NO_FATAL_FAILURE(Download(d, output, result));
            bool same = true; // reports the first mismatch of each path
            for (int b = 0; b < d.n && same; ++b) {
                for (int o = 0; o < extent && same; ++o) {
                    const int source = std::min(static_cast<int>(HalfToDouble(DoubleToHalf(o))), extent - 1);
                    const size_t got = rows ? d.Index(b, 0, o, 0) : d.Index(b, 0, 0, o);
                    const size_t want = rows ? d.Index(b, 0, source, 0) : d.Index(b, 0, 0, source);
                    same = result[got] == tensor[want];
                    EXPECT_TRUE(same) << "batch " << b << " index " << o << " should read source index " << source
                                      << ": got " << HalfToDouble(result[got]);
                }
            }
        }
    }
}

// "BilinearAlignCornersFloat" computes aligned corners as "Bilinear" does, in
// float, and rounds once to half: within one half step (at the input's
// largest magnitude) of the double-precision aligned resize, also past 2048,
// where "BilinearAlignCorners" quantises its coordinates. The inputs beyond
// 2048 vary smoothly: a float coordinate there is off by up to 2^-23 times
// itself, which a neighbour step of noise would magnify past the half step.
TEST(OpenclKernelsTest, AlignedFloatCoordinatesAreWithinOneHalfStepOfTheExactResize)
{
    REQUIRE_CL_ENV();
    struct Case {
        const char* what;
        Dims in;
        int outH, outW;
        bool smooth; // a slow wave in [0.1, 0.9] instead of noise in [0, 1)
        bool small;  // part of the short table (TARVO_KERNEL_TEST_SMALL=1)
    };
    const Case cases[] = {
        {"up", {1, 3, 9, 7}, 17, 13, false, true},
        {"down, two batches", {2, 5, 11, 13}, 4, 6, false, true},
        {"one output row", {1, 4, 7, 9}, 1, 5, false, true},
        {"one output column", {2, 3, 5, 9}, 4, 1, false, true},
        {"one input row and column", {1, 8, 1, 1}, 3, 4, false, true},
        {"one input row", {1, 3, 1, 6}, 5, 11, false, true},
        {"columns above 2048", {1, 2, 2, 2100}, 3, 4100, true, true},
        {"rows above 2048", {1, 1, 3000, 2}, 4097, 3, true, false},
        {"224 to 448", {1, 3, 224, 224}, 448, 448, false, false},
    };
    unsigned seed = 4100;
    for (const Case& c : cases) {
        ++seed;
        if (OnlySmallCases() && !c.small) {
            continue;
        }
        const Dims out = {c.in.n, c.in.c, c.outH, c.outW};
        SCOPED_TRACE(std::string(c.what) + ": " + Describe(c.in) + " -> " + Describe(out));
        std::vector<uint16_t> input(c.in.Count());
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> noise(0.0, 1.0);
        double largest = 0.0;
        for (size_t i = 0; i < input.size(); ++i) {
            const double wave = 0.5 + 0.4 * std::sin(static_cast<double>(i) * 0.01);
            input[i] = DoubleToHalf(c.smooth ? wave : noise(gen));
            largest = std::max(largest, std::fabs(HalfToDouble(input[i])));
        }
        const double halfStep = tarvo_test::HalfUlp(largest);
        Mem inImage;
        ASSERT_NO_FATAL_FAILURE(Upload(c.in, input, inImage));
        for (const Path path : PathsToRun()) {
            std::vector<uint16_t> result;
            ASSERT_NO_FATAL_FAILURE(ResizeImage("BilinearAlignCornersFloat", path, c.in, inImage, out, result));
            const ResizeComparison cmp = CompareResize(c.in, input, out.h, out.w, true, result, halfStep);
            EXPECT_TRUE(cmp.ok) << PathName(path) << " path, first element beyond one half step at "
                                << cmp.firstMismatch;
            std::printf("%s, %s path: largest distance from the exact aligned resize %.3g (half step %.3g)\n",
                        c.what, PathName(path), cmp.largestDeviation, halfStep);
        }
    }
}

// ------------------------------------------- half arithmetic, exactly ----

// Inputs of the bit-exact tables.
enum class Values {
    MODERATE,      // uniform in [-2, 2]
    LARGE,         // uniform in [-60000, 60000]: differences overflow to infinity
    SUBNORMAL,     // uniform in [-2^-13, 2^-13]: subnormal inputs, weights times them
    ANY_PATTERN,   // uniform random bit patterns: every class, infinities and NaNs included
    EVERY_PATTERN, // element i is pattern i (mod 65536)
};

std::vector<uint16_t> MakeValues(Values kind, size_t count, unsigned seed)
{
    switch (kind) {
    case Values::MODERATE:
        return RandomHalves(count, 2.0, seed);
    case Values::LARGE:
        return RandomHalves(count, 60000.0, seed);
    case Values::SUBNORMAL:
        return RandomHalves(count, std::ldexp(1.0, -13), seed);
    case Values::ANY_PATTERN: {
        std::mt19937 gen(seed);
        std::vector<uint16_t> values(count);
        for (auto& v : values) {
            v = static_cast<uint16_t>(gen());
        }
        return values;
    }
    case Values::EVERY_PATTERN:
        break;
    }
    std::vector<uint16_t> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<uint16_t>(i);
    }
    return values;
}

struct ExactCase {
    const char* what;
    Dims in;
    int outH, outW;
    Values values;
    bool small; // part of the short table (TARVO_KERNEL_TEST_SMALL=1)
};

// Every C from 1 to 8, both N, up and down, 1 x 1 outputs and inputs, rows
// above 2048 (quantised half coordinates), and every half pattern.
const ExactCase EXACT_CASES[] = {
    {"C 1 up", {1, 1, 5, 7}, 9, 13, Values::MODERATE, true},
    {"C 2 down", {2, 2, 9, 7}, 4, 3, Values::MODERATE, true},
    {"C 3 subnormal", {1, 3, 7, 5}, 13, 9, Values::SUBNORMAL, true},
    {"C 4 overflowing blends", {2, 4, 6, 6}, 11, 11, Values::LARGE, true},
    {"C 5 every class", {1, 5, 9, 9}, 5, 17, Values::ANY_PATTERN, true},
    {"C 6 inexact scales", {2, 6, 7, 11}, 5, 17, Values::MODERATE, true},
    {"C 7 to 1x1", {1, 7, 5, 3}, 1, 1, Values::MODERATE, true},
    {"C 8 to 1x1", {2, 8, 3, 5}, 1, 1, Values::ANY_PATTERN, true},
    {"C 8 from 1x1", {2, 8, 1, 1}, 3, 4, Values::MODERATE, true},
    {"C 8 wide, two blocks", {1, 8, 3, 1500}, 2, 3001, Values::MODERATE, false},
    {"C 3 one row, one column", {1, 3, 4, 6}, 1, 7, Values::MODERATE, true},
    {"rows above 2048, down", {1, 1, 3000, 2}, 2500, 3, Values::MODERATE, false},
    {"rows above 2048, up", {2, 2, 2100, 1}, 4100, 2, Values::SUBNORMAL, false},
    {"columns above 2048", {1, 3, 1, 3001}, 2, 4099, Values::ANY_PATTERN, true},
    {"every pattern, scale 1", {1, 4, 128, 128}, 128, 128, Values::EVERY_PATTERN, true},
    {"every pattern, scale 0.5", {1, 4, 128, 128}, 255, 255, Values::EVERY_PATTERN, false},
    {"every pattern, down", {1, 4, 128, 128}, 64, 37, Values::EVERY_PATTERN, false},
    {"C 3 large", {1, 3, 61, 45}, 123, 91, Values::MODERATE, false},
};

// "BilinearAlignCorners" against its definition in half arithmetic (each
// operation rounded once), bit for bit. Where the fused and the unfused
// multiply-add differ, either is accepted from the native path; the fallback
// rounds every step and must give the unfused result.
TEST(OpenclKernelsTest, AlignedCornersMatchHalfArithmeticBitForBit)
{
    REQUIRE_CL_ENV();
    unsigned seed = 77;
    for (const ExactCase& c : EXACT_CASES) {
        ++seed;
        if (OnlySmallCases() && !c.small) {
            continue;
        }
        const Dims out = {c.in.n, c.in.c, c.outH, c.outW};
        SCOPED_TRACE(std::string(c.what) + ": " + Describe(c.in) + " -> " + Describe(out));
        const std::vector<uint16_t> input = MakeValues(c.values, c.in.Count(), seed);
        const float hScale = ScaleArg(true, c.in.h, out.h);
        const float wScale = ScaleArg(true, c.in.w, out.w);
        const std::vector<uint16_t> unfused =
            tarvo_test::AlignedCornersInHalf(c.in, input, out.h, out.w, hScale, wScale, false);
        const std::vector<uint16_t> fused =
            tarvo_test::AlignedCornersInHalf(c.in, input, out.h, out.w, hScale, wScale, true);
        Mem inImage;
        ASSERT_NO_FATAL_FAILURE(Upload(c.in, input, inImage));
        for (const Path path : PathsToRun()) {
            std::vector<uint16_t> result;
            ASSERT_NO_FATAL_FAILURE(ResizeImage("BilinearAlignCorners", path, c.in, inImage, out, result));
            const tarvo_test::HalfMatch m = tarvo_test::MatchHalves(out, unfused, fused, result);
            std::printf("%s, %s path: mad %s; %zu of %zu elements tell fused from unfused, %zu NaN\n", c.what,
                        PathName(path), m.MadKind().c_str(), m.distinguishing, result.size(), m.nans);
            EXPECT_TRUE(m.ok) << PathName(path) << " path, first mismatch at " << m.firstMismatch;
            if (RoundsEveryStep(path)) {
                EXPECT_EQ(m.asUnfused, m.distinguishing) << "the fallback rounds every step: unfused";
            }
        }
    }
}

// On a half-capable device every build of one text runs the same data: the
// aligned kernel (half arithmetic on all, the fallbacks rounding every step),
// the plain one and the aligned one with float coordinates (float on all)
// must give the same bits; NaN payloads are left open, as OpenCL leaves them.
TEST(OpenclKernelsTest, NativeAndFallbackPathsAgreeBitForBit)
{
    REQUIRE_CL_ENV();
    if (!ClEnv::GetInstance().Fp16()) {
        GTEST_SKIP() << "no cl_khr_fp16: only the fallback path runs on this device";
    }
    unsigned seed = 177;
    for (const ExactCase& c : EXACT_CASES) {
        ++seed;
        if (OnlySmallCases() && !c.small) {
            continue;
        }
        const Dims out = {c.in.n, c.in.c, c.outH, c.outW};
        const std::vector<uint16_t> input = MakeValues(c.values, c.in.Count(), seed);
        Mem inImage;
        ASSERT_NO_FATAL_FAILURE(Upload(c.in, input, inImage));
        for (const char* kernel : {"BilinearAlignCorners", "Bilinear", "BilinearAlignCornersFloat"}) {
            SCOPED_TRACE(std::string(kernel) + " " + c.what + ": " + Describe(c.in) + " -> " + Describe(out));
            std::vector<uint16_t> native;
            ASSERT_NO_FATAL_FAILURE(ResizeImage(kernel, Path::DEVICE, c.in, inImage, out, native));
            for (const Path path : {Path::FALLBACK, Path::FALLBACK_IN_BITS}) {
                std::vector<uint16_t> fallback;
                ASSERT_NO_FATAL_FAILURE(ResizeImage(kernel, path, c.in, inImage, out, fallback));
                size_t payloads = 0;
                for (size_t i = 0; i < native.size(); ++i) {
                    ASSERT_TRUE(tarvo_test::SameHalf(native[i], fallback[i]))
                        << "element " << i << ": native 0x" << std::hex << native[i] << ", " << PathName(path)
                        << " 0x" << fallback[i];
                    payloads += native[i] != fallback[i] ? 1 : 0;
                }
                std::printf("%s %s: native and %s agree on %zu elements (%zu NaN payloads differ)\n", kernel,
                            c.what, PathName(path), native.size(), payloads);
            }
        }
    }
}

// With the high neighbour clamped to the block, the last row of batch 0
// blends only batch 0 and every output is the batch's constant. Unclamped it
// reads batch 1's first row: 60000 - (-60000) overflows, and inf * 0 is NaN.
TEST(OpenclKernelsTest, AlignedCornersKeepTheHighNeighbourInItsBatch)
{
    REQUIRE_CL_ENV();
    for (const int channels : {3, 5}) {
        const Dims in = {2, channels, 5, 3};
        const Dims out = {2, channels, 9, 5};
        SCOPED_TRACE(Describe(in) + " -> " + Describe(out));
        const uint16_t plus = DoubleToHalf(60000.0);
        const uint16_t minus = DoubleToHalf(-60000.0);
        std::vector<uint16_t> input(in.Count());
        for (size_t i = 0; i < input.size(); ++i) {
            input[i] = i < input.size() / 2 ? plus : minus;
        }
        Mem inImage;
        ASSERT_NO_FATAL_FAILURE(Upload(in, input, inImage));
        for (const Path path : PathsToRun()) {
            std::vector<uint16_t> result;
            ASSERT_NO_FATAL_FAILURE(ResizeImage("BilinearAlignCorners", path, in, inImage, out, result));
            for (size_t i = 0; i < result.size(); ++i) {
                const uint16_t want = i < result.size() / 2 ? plus : minus;
                const size_t plane = static_cast<size_t>(out.h) * out.w;
                if (result[i] != want) {
                    ADD_FAILURE() << PathName(path) << " path, element (" << i / (plane * out.c) << ", "
                                  << (i / plane) % out.c << ", " << (i % plane) / out.w << ", " << i % out.w
                                  << ") is 0x" << std::hex << result[i] << ", expected 0x" << want;
                    break;
                }
            }
        }
    }
}

// The aligned source coordinate is a half: from 1024 on, halves are whole
// numbers, so each output there is one source pixel, exactly (the weight is
// 0). A coordinate kept in float would blend two neighbours of a row that
// alternates between 0 and 1000.
TEST(OpenclKernelsTest, AlignedCornersRoundTheCoordinateToHalf)
{
    REQUIRE_CL_ENV();
    const Dims in = {1, 2, 1, 2000};
    const Dims out = {1, 2, 1, 1000};
    std::vector<uint16_t> input(in.Count());
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = DoubleToHalf(i % 2 == 0 ? 0.0 : 1000.0);
    }
    Mem inImage;
    ASSERT_NO_FATAL_FAILURE(Upload(in, input, inImage));
    for (const Path path : PathsToRun()) {
        std::vector<uint16_t> result;
        ASSERT_NO_FATAL_FAILURE(ResizeImage("BilinearAlignCorners", path, in, inImage, out, result));
        int checked = 0;
        int compared = 0;
        for (int ch = 0; ch < out.c; ++ch) {
            for (int ow = 0; ow < out.w; ++ow) {
                const double coordinate = ow * 1999.0 / 999.0;
                if (coordinate < 1024.0) {
                    continue;
                }
                const uint16_t got = result[out.Index(0, ch, 0, ow)];
                const uint16_t below = input[in.Index(0, ch, 0, static_cast<int>(std::floor(coordinate)))];
                const uint16_t above = input[in.Index(0, ch, 0, static_cast<int>(std::ceil(coordinate)))];
                const bool onePixel = got == below || got == above;
                if (!onePixel && checked == compared) { // the first mismatch
                    ADD_FAILURE() << PathName(path) << " path, channel " << ch << " column " << ow
                                  << " (coordinate " << coordinate << "): got " << HalfToDouble(got)
                                  << ", not a source pixel";
                }
                checked += onePixel ? 1 : 0;
                ++compared;
            }
        }
        EXPECT_EQ(checked, compared) << PathName(path) << " path: outputs that are one source pixel";
        EXPECT_GT(compared, 900);
    }
}

// ------------------------------------------ the fallback's rounding ----

// Every rounding boundary of the half range in both signs: each half, its
// float neighbours, the midpoint to the next half (the last one is 65520,
// where infinity starts) and the floats beside it; then zeros, float
// subnormals, the float extremes, infinities and NaNs. `stride` thins the
// halves for slow simulators.
std::vector<float> RoundingBoundaries(uint32_t stride)
{
    std::vector<float> values;
    for (uint32_t bits = 0; bits < 0x7c00; bits += stride) {
        const double value = HalfValue(static_cast<uint16_t>(bits));
        const double next = bits + 1 == 0x7c00 ? 65536.0 : HalfValue(static_cast<uint16_t>(bits + 1));
        const auto half = static_cast<float>(value);
        const auto mid = static_cast<float>((value + next) / 2); // exact
        for (float f : {half, std::nextafter(half, 0.0f), std::nextafter(half, INFINITY), mid,
                        std::nextafter(mid, 0.0f), std::nextafter(mid, INFINITY)}) {
            values.push_back(f);
            values.push_back(-f);
        }
    }
    for (uint32_t bits : {0x00000000u, 0x00000001u, 0x007fffffu, 0x00800000u, 0x7f7fffffu, 0x7f800000u,
                          0x7f800001u, 0x7fa00000u, 0x7fc00000u, 0x7fffffffu, 0x33000000u, 0x33000001u,
                          0x32ffffffu, 0x477ff000u, 0x477fefffu, 0x477ff001u, 0x38800000u, 0x387fffffu}) {
        values.push_back(FloatOfBits(bits));
        values.push_back(FloatOfBits(bits | 0x80000000u));
    }
    return values;
}

// Seeded floats: half of them any bit pattern, half of them with exponents
// around the half range (2^-27 to 2^16) and random mantissas.
std::vector<float> RandomFloats(size_t count, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<uint32_t> exponent(127 - 27, 127 + 16);
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t bits = gen();
        values[i] = FloatOfBits(i % 2 == 0 ? bits : (bits & 0x807fffffu) | (exponent(gen) << 23));
    }
    return values;
}

// The fallback's float-to-half rounding (RoundToHalf2, 4 and 8 of the
// "upsample" text, built with the fallback option and called from probe
// kernels) against the nearest half by definition, ties to even; and the
// rounding in bits (RoundToHalfInBits2, 4 and 8), which it is on devices
// without a hardware conversion.
TEST(OpenclKernelsTest, FallbackRoundingIsNearestEvenHalf)
{
    REQUIRE_CL_ENV();
    ClEnv& env = ClEnv::GetInstance();
    const bool small = OnlySmallCases();
    std::vector<float> in = RoundingBoundaries(small ? 61 : 1);
    const size_t boundaries = in.size();
    const std::vector<float> random = RandomFloats(small ? 100000 : 10000000, 20261224);
    in.insert(in.end(), random.begin(), random.end());
    while (in.size() % 8 != 0) {
        in.push_back(0.0f);
    }

    std::string source;
    for (const auto& text : tarvo::OPENCL_PROGRAM_TEXTS) {
        if (std::strcmp(text.name, "upsample") == 0) {
            source.assign(text.text, text.size);
        }
    }
    const char* const helpers[] = {"RoundToHalf", "RoundToHalfInBits"};
    for (const char* helper : helpers) {
        for (const char* width : {"2", "4", "8"}) {
            source += std::string("\n__kernel void Probe") + helper + width + "(__global const float" + width +
                "* in, __global float" + width + "* out)\n{ out[get_global_id(0)] = " + helper + width +
                "(in[get_global_id(0)]); }\n";
        }
    }
    cl_program built = nullptr;
    const std::string error = env.Build("upsample with probes", source, tarvo::OPENCL_HALF_FALLBACK_OPTION, built);
    ClHandle<cl_program, clReleaseProgram> program;
    program.Reset(built);
    ASSERT_TRUE(error.empty()) << error;

    const size_t bytes = in.size() * sizeof(float);
    cl_int err = CL_SUCCESS;
    Mem inBuffer;
    inBuffer.Reset(clCreateBuffer(env.Context(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, in.data(), &err));
    ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateBuffer", err);
    std::vector<uint16_t> nearest(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        nearest[i] = NearestHalf(in[i]);
    }
    for (const char* helper : helpers) {
        for (const size_t width : {2, 4, 8}) {
            const std::string probe = std::string("Probe") + helper + std::to_string(width);
            SCOPED_TRACE(probe);
            Mem outBuffer;
            outBuffer.Reset(clCreateBuffer(env.Context(), CL_MEM_WRITE_ONLY, bytes, nullptr, &err));
            ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateBuffer", err);
            Kernel kernel;
            kernel.Reset(clCreateKernel(program.Get(), probe.c_str(), &err));
            ASSERT_EQ(err, CL_SUCCESS) << ClError("clCreateKernel", err);
            const cl_mem inMem = inBuffer.Get();
            const cl_mem outMem = outBuffer.Get();
            CL_ASSERT(clSetKernelArg(kernel.Get(), 0, sizeof(cl_mem), &inMem));
            CL_ASSERT(clSetKernelArg(kernel.Get(), 1, sizeof(cl_mem), &outMem));
            const size_t global = in.size() / width;
            CL_ASSERT(clEnqueueNDRangeKernel(env.Queue(), kernel.Get(), 1, nullptr, &global, nullptr, 0, nullptr,
                                             nullptr));
            std::vector<float> out(in.size());
            CL_ASSERT(clEnqueueReadBuffer(env.Queue(), outMem, CL_TRUE, 0, bytes, out.data(), 0, nullptr, nullptr));
            for (size_t i = 0; i < in.size(); ++i) {
                const uint16_t want = nearest[i];
                const float wanted = static_cast<float>(HalfValue(want));
                const bool same = IsHalfNan(want) ? std::isnan(out[i])
                    : (want & 0x7fff) == 0x7c00     ? out[i] == ((want & 0x8000) != 0 ? -INFINITY : INFINITY)
                                                    : BitsOfFloat(out[i]) == BitsOfFloat(wanted);
                ASSERT_TRUE(same) << (i < boundaries ? "boundary " : "random ") << "float " << in[i] << " (bits 0x"
                                  << std::hex << BitsOfFloat(in[i]) << "): got " << out[i] << " (bits 0x"
                                  << BitsOfFloat(out[i]) << "), nearest half 0x" << want;
            }
            std::printf("%s: %zu boundary and %zu random floats round to the nearest half, ties to even\n",
                        probe.c_str(), boundaries, random.size());
        }
    }
}

} // namespace
