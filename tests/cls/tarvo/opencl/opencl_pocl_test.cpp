// The runtime on a real driver: PoCL's CPU device through the system's ICD
// loader, found on the built-in candidate list. Debian's PoCL lacks
// cl_khr_fp16, so the programs are built with the half fallback; the
// half-capable build gives the native path. Fails (never skips) without PoCL.
#include <dlfcn.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"
#include "cls/tarvo/opencl/opencl_memory_mngr.h"
#include "hilog_sink.h"
#include "tests/cls/tarvo/opencl/opencl_test_util.h"
#include "tests/opencl_configuration.h"

namespace {

using tarvo::clBuffer;
using tarvo::clImage;
using tarvo::OpenclContextMngr;
using tarvo::OpenclKernelMngr;
using tarvo::OpenclMemoryMngr;

void ReleaseEvent(cl_event& event)
{
    if (event != nullptr) {
        EXPECT_EQ(tarvo::CallOpencl<decltype(&::clReleaseEvent)>("clReleaseEvent", event), CL_SUCCESS);
        event = nullptr;
    }
}

TEST(PoclTest, ContextOnTheCpuDeviceThroughTheIcdLoader)
{
    OpenclContextMngr& mngr = OpenclContextMngr::GetInstance();
    ASSERT_NE(mngr.GetContext(), nullptr) << "no OpenCL CPU device: is PoCL installed?";
    ASSERT_NE(mngr.GetDevice(), nullptr);
    ASSERT_NE(mngr.GetCommandQueue(), nullptr);
    // Kept open on purpose: the loader then stays mapped after the wrapper
    // closes it at exit, so the leak checker can name (and suppress) what the
    // ICD loader and PoCL keep for the built programs that are never released.
    void* loader = nullptr;
    for (size_t i = 0; loader == nullptr && i < tarvo::g_opencl_lib_path_count; ++i) {
        loader = dlopen(tarvo::g_opencl_lib_paths[i], RTLD_NOW | RTLD_NOLOAD);
    }
    EXPECT_NE(loader, nullptr) << "the driver comes from the built-in candidate list";
    EXPECT_GT(mngr.GetMaxImageShape().first, 0U);
    EXPECT_GT(mngr.GetMaxImageShape().second, 0U);
    EXPECT_EQ(tarvo_test::Fp16Mismatch(mngr.SupportsFp16()), "");
}

TEST(PoclTest, EveryKernelBuilds)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    for (const char* name : {"NCHWBufferToImage", "ImageToNCHWBuffer", "Bilinear", "BilinearAlignCorners"}) {
        platform::HiLogCapture capture;
        cl_kernel kernel = nullptr;
        EXPECT_EQ(kernels.GetKernel(name, kernel), vexa::SUCCESS) << name << "\n" << cltest::Dump(capture.Take());
        EXPECT_NE(kernel, nullptr) << name;
        if (kernel != nullptr) {
            kernels.ReleaseKernel(kernel);
        }
    }
}

// Random finite, normal half-precision bit patterns (no zero, subnormal, inf or NaN),
// so that any conversion through float on the way is exact.
std::vector<uint16_t> RandomHalves(size_t count, std::mt19937& random)
{
    std::uniform_int_distribution<int> sign(0, 1);
    std::uniform_int_distribution<int> exponent(1, 30);
    std::uniform_int_distribution<int> mantissa(0, 1023);
    std::vector<uint16_t> values(count);
    for (uint16_t& value : values) {
        value = static_cast<uint16_t>((sign(random) << 15) | (exponent(random) << 10) | mantissa(random));
    }
    return values;
}

// Binds the seven arguments shared by the two conversion kernels and runs it.
uint32_t RunConversion(cl_kernel kernel, int width, int height, cl_mem in, cl_mem out, int c, int h, int w)
{
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    int scalars[] = {width, height};
    uint32_t status = vexa::SUCCESS;
    status |= kernels.SetKernelArg(kernel, 0, sizeof(int), &scalars[0]);
    status |= kernels.SetKernelArg(kernel, 1, sizeof(int), &scalars[1]);
    status |= kernels.SetKernelArg(kernel, 2, sizeof(cl_mem), &in);
    status |= kernels.SetKernelArg(kernel, 3, sizeof(cl_mem), &out);
    status |= kernels.SetKernelArg(kernel, 4, sizeof(int), &h);
    status |= kernels.SetKernelArg(kernel, 5, sizeof(int), &w);
    status |= kernels.SetKernelArg(kernel, 6, sizeof(int), &c);
    if (status != vexa::SUCCESS) {
        return status;
    }
    size_t globalWorkSize[2] = {static_cast<size_t>(width), static_cast<size_t>(height)};
    cl_event event = nullptr;
    status = kernels.RunKernel(kernel, globalWorkSize, &event);
    unsigned long start = 0;
    unsigned long end = 0;
    if (status == vexa::SUCCESS) {
        status = kernels.GetEventProfilingInfo(event, start, end);
        EXPECT_LE(start, end);
    }
    ReleaseEvent(event);
    return status;
}

TEST(PoclTest, BufferImageRoundTripFollowsTheLayout)
{
    struct Case {
        int n, c, h, w;
    };
    const Case cases[] = {{1, 3, 4, 5}, {2, 5, 3, 2}, {1, 8, 1, 7}, {3, 1, 2, 3}};
    std::mt19937 random(4242);
    OpenclMemoryMngr& mem = OpenclMemoryMngr::GetInstance();
    OpenclKernelMngr& kernels = OpenclKernelMngr::GetInstance();
    cl_kernel toImage = nullptr;
    cl_kernel toBuffer = nullptr;
    ASSERT_EQ(kernels.GetKernel("NCHWBufferToImage", toImage), vexa::SUCCESS);
    ASSERT_EQ(kernels.GetKernel("ImageToNCHWBuffer", toBuffer), vexa::SUCCESS);

    for (const Case& t : cases) {
        const std::string name = "N" + std::to_string(t.n) + " C" + std::to_string(t.c) + " H" + std::to_string(t.h) +
                                 " W" + std::to_string(t.w);
        SCOPED_TRACE(name);
        const int width = (t.c + 3) / 4 * t.w;
        const int height = t.n * t.h;
        const size_t elements = static_cast<size_t>(t.n) * t.c * t.h * t.w;
        const std::vector<uint16_t> source = RandomHalves(elements, random);
        const unsigned bytes = static_cast<unsigned>(elements * sizeof(uint16_t));

        clBuffer input;
        clBuffer output;
        clImage image;
        ASSERT_EQ(mem.AllocCLBuffer(bytes, input), vexa::SUCCESS);
        ASSERT_EQ(mem.AllocCLBuffer(bytes, output), vexa::SUCCESS);
        ASSERT_EQ(mem.AllocImage2D({static_cast<unsigned>(width), static_cast<unsigned>(height)}, image),
            vexa::SUCCESS);
        ASSERT_EQ(mem.WriteCLBuffer(input, source.data()), vexa::SUCCESS);
        ASSERT_EQ(RunConversion(toImage, width, height, input.mem, image.mem, t.c, t.h, t.w), vexa::SUCCESS);

        // Pixel (x, y), component k holds channel 4 * (x / W) + k of batch
        // y / H, row y % H, column x % W; channels beyond C read as zero.
        std::vector<uint16_t> pixels(static_cast<size_t>(width) * height * 4, 0xFFFF);
        ASSERT_EQ(mem.ReadImage2D(image, pixels.data(), static_cast<unsigned>(pixels.size() * 2)), vexa::SUCCESS);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                for (int k = 0; k < 4; ++k) {
                    const int channel = 4 * (x / t.w) + k;
                    const int batch = y / t.h;
                    const int row = y % t.h;
                    const int col = x % t.w;
                    const uint16_t expected =
                        channel < t.c ? source[((static_cast<size_t>(batch) * t.c + channel) * t.h + row) * t.w + col]
                                      : 0;
                    const uint16_t actual = pixels[(static_cast<size_t>(y) * width + x) * 4 + k];
                    ASSERT_EQ(actual, expected) << "first mismatch at pixel (" << x << ", " << y << ") component " << k;
                }
            }
        }

        ASSERT_EQ(RunConversion(toBuffer, width, height, image.mem, output.mem, t.c, t.h, t.w), vexa::SUCCESS);
        std::vector<uint16_t> back(elements + 4, 0x7777);
        ASSERT_EQ(mem.ReadCLBuffer(output, back.data(), static_cast<unsigned>(back.size() * 2)), vexa::SUCCESS);
        for (size_t i = 0; i < back.size(); ++i) {
            const uint16_t expected = i < elements ? source[i] : 0x7777;
            ASSERT_EQ(back[i], expected) << "first mismatch at element " << i;
        }

        EXPECT_EQ(mem.FreeImage2D(image), vexa::SUCCESS);
        EXPECT_EQ(mem.FreeCLBuffer(input), vexa::SUCCESS);
        EXPECT_EQ(mem.FreeCLBuffer(output), vexa::SUCCESS);
    }
    kernels.ReleaseKernel(toImage);
    kernels.ReleaseKernel(toBuffer);
}

} // namespace
