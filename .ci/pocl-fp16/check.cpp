// Launches one kernel that calls the half built-ins the project's kernels
// need on the half-capable PoCL, and checks their results bit for bit.
// Exit status 0 only when the device has cl_khr_fp16, reports half
// round-to-nearest with infinities and NaNs, and every value is right.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <CL/cl_ext.h> // CL_DEVICE_HALF_FP_CONFIG

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The kernel reads the one input pixel twice, with a sampler and without, and writes the sum, so
// the output image comes out as exactly twice the input only if both kinds of read and the write
// work. The two conversions take their values from the arguments f and i, and floor gets the
// second component, -2.25, where rounding down gives -3 but cutting off the fraction would give
// -2.
const char* const SOURCE = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
__constant sampler_t SAMPLER = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
__kernel void Check(__read_only image2d_t in, __write_only image2d_t out, __global half* res, float f, int i)
{
    const half4 a = read_imageh(in, SAMPLER, (int2)(0, 0));
    const half4 b = read_imageh(in, (int2)(0, 0));
    write_imageh(out, (int2)(0, 0), a + b);
    res[0] = convert_half_rte(f);
    res[1] = convert_half_rte(i);
    res[2] = floor(a.y);
}
)CL";

// Returns false in every case, so that a caller can report an OpenCL error and leave in a single
// return statement.
bool Fail(const char* what, cl_int err)
{
    std::fprintf(stderr, "pocl-fp16 check: %s failed (OpenCL error %d)\n", what, err);
    return false;
}

// Goes from device queries through build and launch to the comparison, and stops at the first
// OpenCL call whose checked status is an error. Wrong values do not stop it: they are gathered in
// ok, which becomes the result.
bool Run()
{
    cl_platform_id platform;
    cl_device_id device;
    // Asks for one platform and, below, one device of any type, so only the first of each that the
    // loader lists is examined.
    cl_int err = clGetPlatformIDs(1, &platform, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clGetPlatformIDs", err);
    }
    err = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clGetDeviceIDs", err);
    }
    // The array starts zeroed and the query is told of one byte less, so the text stays terminated
    // for strstr. The status is not looked at: an array left all zero reads as an empty list and
    // ends in the missing-extension message.
    char extensions[4096] = {};
    clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, sizeof(extensions) - 1, extensions, nullptr);
    if (std::strstr(extensions, "cl_khr_fp16") == nullptr) {
        std::fprintf(stderr, "pocl-fp16 check: the device lacks cl_khr_fp16\n");
        return false;
    }
    // A device with cl_khr_fp16 reports at least round-to-nearest with
    // infinities and NaNs (or round-to-zero); peers that check the flags
    // refuse their half path otherwise.
    cl_device_fp_config halfConfig = 0;
    err = clGetDeviceInfo(device, CL_DEVICE_HALF_FP_CONFIG, sizeof(halfConfig), &halfConfig, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clGetDeviceInfo(CL_DEVICE_HALF_FP_CONFIG)", err);
    }
    const cl_device_fp_config wantConfig = CL_FP_ROUND_TO_NEAREST | CL_FP_INF_NAN;
    // Both bits must be set. A device that reports CL_FP_INF_NAN with only round-to-zero is
    // refused here, before anything is built.
    if ((halfConfig & wantConfig) != wantConfig) {
        std::fprintf(stderr, "pocl-fp16 check: CL_DEVICE_HALF_FP_CONFIG is 0x%llx, lacking round-to-nearest or INF/NaN\n",
                     static_cast<unsigned long long>(halfConfig));
        return false;
    }
    cl_context context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateContext", err);
    }
    // With no properties the queue runs in order, which is why the launch and the two reads below
    // need no events between them.
    cl_command_queue queue = clCreateCommandQueue(context, device, 0, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateCommandQueue", err);
    }
    const char* source = SOURCE;
    // No lengths are passed, so the source is read up to its terminating zero.
    cl_program program = clCreateProgramWithSource(context, 1, &source, nullptr, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateProgramWithSource", err);
    }
    err = clBuildProgram(program, 1, &device, "", nullptr, nullptr);
    if (err != CL_SUCCESS) {
        // The compiler's messages are printed ahead of the error code, since the code alone does
        // not say which built-in was refused.
        char log[8192] = {};
        clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, sizeof(log) - 1, log, nullptr);
        std::fprintf(stderr, "%s\n", log);
        return Fail("clBuildProgram", err);
    }
    cl_kernel kernel = clCreateKernel(program, "Check", &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateKernel", err);
    }
    // 1.5, -2.25, 3, 0.5 as halves.
    uint16_t pixel[4] = {0x3e00, 0xc080, 0x4200, 0x3800};
    // Four channels of 16 bits each: one pixel is the 8 bytes of the array above. The same format
    // and 1 x 1 size serve both images.
    const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 1;
    desc.image_height = 1;
    // CL_MEM_COPY_HOST_PTR copies the pixel while the image is created, so the array is not used
    // by the device afterwards.
    cl_mem in = clCreateImage(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc, pixel, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateImage (input)", err);
    }
    cl_mem out = clCreateImage(context, CL_MEM_WRITE_ONLY, &format, &desc, nullptr, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateImage (output)", err);
    }
    // Halves are handled as uint16_t on the host, which needs no half type there and makes the
    // later comparison one of bit patterns.
    cl_mem res = clCreateBuffer(context, CL_MEM_WRITE_ONLY, 3 * sizeof(uint16_t), nullptr, &err);
    if (err != CL_SUCCESS) {
        return Fail("clCreateBuffer", err);
    }
    // 1 + 3 * 2^-11 and 2051 lie halfway between two halves: ties to even
    // give 1 + 2^-9 and 2052.
    const float f = 1.0f + 3.0f / 2048.0f;
    const cl_int i = 2051;
    // The indices follow the order of the kernel's parameters, and each size must match its
    // parameter's type.
    clSetKernelArg(kernel, 0, sizeof(cl_mem), &in);
    clSetKernelArg(kernel, 1, sizeof(cl_mem), &out);
    clSetKernelArg(kernel, 2, sizeof(cl_mem), &res);
    clSetKernelArg(kernel, 3, sizeof(float), &f);
    clSetKernelArg(kernel, 4, sizeof(cl_int), &i);
    const size_t one = 1;
    // A single work-item is enough, as the kernel addresses pixel (0, 0) and fixed elements of
    // res.
    err = clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &one, nullptr, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clEnqueueNDRangeKernel", err);
    }
    uint16_t image[4] = {};
    uint16_t values[3] = {};
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {1, 1, 1};
    // Blocking, and queued behind the launch, so the kernel has finished when it returns. A 2D
    // image still needs a depth of 1 in the region.
    err = clEnqueueReadImage(queue, out, CL_TRUE, origin, region, 0, 0, image, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clEnqueueReadImage", err);
    }
    err = clEnqueueReadBuffer(queue, res, CL_TRUE, 0, sizeof(values), values, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        return Fail("clEnqueueReadBuffer", err);
    }
    // 3, -4.5, 6, 1; then 1 + 2^-9, 2052, -3.
    const uint16_t wantImage[4] = {0x4200, 0xc480, 0x4600, 0x3c00};
    // From 1 to 2 halves lie 2^-10 apart, so 0x3c02 is two steps above 1 (0x3c00); from 2048 to
    // 4096 they lie 2 apart, so 0x6802 is 2048 + 2 * 2. Rounding toward zero would give 0x3c01 and
    // 0x6801 instead.
    const uint16_t wantValues[3] = {0x3c02, 0x6802, 0xc200};
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        if (image[k] != wantImage[k]) {
            std::fprintf(stderr, "pocl-fp16 check: read_imageh/write_imageh component %d gave 0x%04x, want 0x%04x\n",
                         k, image[k], wantImage[k]);
            ok = false;
        }
    }
    // In the order in which the kernel fills res, as the same index picks the name, the value and
    // the expected bits.
    const char* const names[3] = {"convert_half_rte(float)", "convert_half_rte(int)", "floor(half)"};
    for (int k = 0; k < 3; ++k) {
        if (values[k] != wantValues[k]) {
            std::fprintf(stderr, "pocl-fp16 check: %s gave 0x%04x, want 0x%04x\n", names[k], values[k],
                         wantValues[k]);
            ok = false;
        }
    }
    clReleaseMemObject(res);
    clReleaseMemObject(out);
    clReleaseMemObject(in);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    return ok;
}

}  // namespace

int main()
{
    return Run() ? 0 : 1;
}
