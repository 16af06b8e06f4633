/*
 * Creates, transfers and frees OpenCL images and buffers, calling the driver by entry-point name
 * with the context and command queue of the shared context manager. An Alloc call fills a record,
 * the read and write calls take their byte count from the shape or size kept in it, and the
 * matching Free call releases its memory object. Transfers block, so the host memory is finished
 * with once they return. A refused allocation also logs the request against the device's own
 * limit, which tells an oversized request from other causes.
 */
#include "cls/tarvo/opencl/opencl_memory_mngr.h"

#include <utility>

#include "bounds_safe.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_errors.h"
#include "cls/tarvo/util/reason.h"

namespace tarvo {
namespace {

// 4 channels of 2 bytes each, matching the CL_RGBA and CL_HALF_FLOAT format in AllocImage2D; the
// two must change together.
constexpr uint64_t BYTES_PER_PIXEL = 8; // four half-precision values

// Why an image was refused, against the device's limit. Allocates nothing:
// the refusal may itself come from a lack of memory.
void LogImageRefused(size_t width, size_t height, cl_int err)
{
    const std::pair<uint32_t, uint32_t> limit = OpenclContextMngr::GetInstance().GetMaxImageShape();
    if (limit.first == 0 || limit.second == 0) {
        // TARVO_CL_STATUS(err) supplies two arguments, one for %s and one for %d.
        TARVO_REASON("image %zux%zu (width x height) not allocated: clCreateImage failed with %s (%d); the device's "
                     "largest 2-D image is unknown (no device found)",
            width, height, TARVO_CL_STATUS(err));
        return;
    }
    // One side over its limit is enough: 20000x100 against 16384x16384 counts as larger. When both
    // sides fit, the refusal had another cause and the message ends after the limit.
    const bool larger = width > limit.first || height > limit.second;
    TARVO_REASON("image %zux%zu (width x height) not allocated: clCreateImage failed with %s (%d); the device's "
                 "largest 2-D image is %ux%u%s",
        width, height, TARVO_CL_STATUS(err), limit.first, limit.second, larger ? ", and this one is larger" : "");
}

// Why a buffer was refused, against the device's largest allocation, read
// only now: a run that allocates nothing beyond the limit never asks.
void LogBufferRefused(size_t size, cl_int err)
{
    cl_ulong limit = 0;
    cl_device_id device = OpenclContextMngr::GetInstance().GetDevice();
    // The order matters: the device is queried only when there is one, and the limit is looked at
    // only after a successful query. A limit of 0 counts as unknown.
    if (device == nullptr ||
        CallOpencl<decltype(&::clGetDeviceInfo)>("clGetDeviceInfo", device, CL_DEVICE_MAX_MEM_ALLOC_SIZE,
            sizeof(limit), &limit, nullptr) != CL_SUCCESS ||
        limit == 0) {
        TARVO_REASON("buffer of %zu bytes not allocated: clCreateBuffer failed with %s (%d); the device's largest "
                     "allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is unknown (no device found)",
            size, TARVO_CL_STATUS(err));
        return;
    }
    TARVO_REASON("buffer of %zu bytes not allocated: clCreateBuffer failed with %s (%d); the device's largest "
                 "allocation (CL_DEVICE_MAX_MEM_ALLOC_SIZE) is %llu bytes%s",
        size, TARVO_CL_STATUS(err), static_cast<unsigned long long>(limit),
        size > limit ? ", and this one is larger" : "");
}

} // namespace

OpenclMemoryMngr::OpenclMemoryMngr()
{
    // Holders may free their memory late; the context (and, behind it, the
    // driver) must outlive this manager.
    (void)OpenclContextMngr::GetInstance();
}

OpenclMemoryMngr& OpenclMemoryMngr::GetInstance()
{
    // Built on the first call; the language makes that first call safe from several threads.
    static OpenclMemoryMngr instance;
    return instance;
}

// Needs exactly two dimensions. `image.mem` is overwritten without a release, so pass a record
// that owns nothing. The shape is stored only on success.
uint32_t OpenclMemoryMngr::AllocImage2D(std::vector<unsigned int> shape, clImage& image)
{
    VEXA_CHECK_TRUE(AI_LOG_ERROR, shape.size() == 2);
    cl_image_desc imageDesc;
    // Zeroes the fields not set below: with no host pointer OpenCL requires the row and slice
    // pitch to be 0, and also the mip level and sample counts.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, memset_s(&imageDesc, sizeof(imageDesc), 0, sizeof(imageDesc)) == 0);
    imageDesc.image_type = CL_MEM_OBJECT_IMAGE2D;
    imageDesc.image_width = shape[0];
    imageDesc.image_height = shape[1];
    cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};

    cl_int err = 0;
    image.mem = CreateOpencl<decltype(&::clCreateImage)>("clCreateImage", &err,
        OpenclContextMngr::GetInstance().GetContext(), static_cast<cl_mem_flags>(CL_MEM_READ_WRITE), &format,
        &imageDesc, nullptr);
    if (err != CL_SUCCESS) {
        LogImageRefused(imageDesc.image_width, imageDesc.image_height, err);
    }
    VEXA_CHECK_TRUE(AI_LOG_ERROR, err == CL_SUCCESS);
    image.shape = std::move(shape); // taken by value: nothing to copy, nothing to fail
    return vexa::SUCCESS;
}

uint32_t OpenclMemoryMngr::ReadImage2D(clImage& image, void* data, unsigned int size)
{
    // A record that was never allocated has no shape to read.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, image.shape.size() == 2);
    // In 64 bits: a 32-bit product can wrap and let a short destination pass.
    const uint64_t imageSize = static_cast<uint64_t>(image.shape[0]) * image.shape[1] * BYTES_PER_PIXEL;
    // A 32768x16384 image needs 2^32 bytes, which would wrap to 0 in 32 bits; in 64 bits it
    // exceeds every 32-bit `size` and is refused.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, imageSize <= size);

    const size_t origin[3] = {0, 0, 0};
    // A 2-D image takes a depth of 1. The two zero pitches in the call mean tightly packed rows,
    // which is what `imageSize` assumes.
    const size_t region[3] = {image.shape[0], image.shape[1], 1};
    cl_int err = CallOpencl<decltype(&::clEnqueueReadImage)>("clEnqueueReadImage",
        OpenclContextMngr::GetInstance().GetCommandQueue(), image.mem, static_cast<cl_bool>(CL_TRUE), origin, region,
        static_cast<size_t>(0), static_cast<size_t>(0), data, 0U, nullptr, nullptr);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, err == CL_SUCCESS);
    return vexa::SUCCESS;
}

uint32_t OpenclMemoryMngr::FreeImage2D(clImage& image)
{
    (void)CallOpencl<decltype(&::clReleaseMemObject)>("clReleaseMemObject", image.mem);
    return vexa::SUCCESS;
}

uint32_t OpenclMemoryMngr::AllocCLBuffer(unsigned int size, clBuffer& clbuffer)
{
    cl_int err = 0;
    clbuffer.mem = CreateOpencl<decltype(&::clCreateBuffer)>("clCreateBuffer", &err,
        OpenclContextMngr::GetInstance().GetContext(), static_cast<cl_mem_flags>(CL_MEM_READ_WRITE),
        static_cast<size_t>(size), nullptr);
    if (err != CL_SUCCESS) {
        TARVO_LOGE("OpenclCreateBuffer failed");
        LogBufferRefused(size, err);
        return vexa::FAILURE;
    }
    // Set only on success; later transfers use it as their byte count.
    clbuffer.size = size;
    return vexa::SUCCESS;
}

// `data` must hold at least `clbuffer.size` bytes; there is no separate length to check it
// against.
uint32_t OpenclMemoryMngr::WriteCLBuffer(clBuffer& clbuffer, const void* data)
{
    cl_int err = CallOpencl<decltype(&::clEnqueueWriteBuffer)>("clEnqueueWriteBuffer",
        OpenclContextMngr::GetInstance().GetCommandQueue(), clbuffer.mem, static_cast<cl_bool>(CL_TRUE),
        static_cast<size_t>(0), static_cast<size_t>(clbuffer.size), data, 0U, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        TARVO_LOGE("OpenclEnqueueWriteBuffer failed");
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

uint32_t OpenclMemoryMngr::ReadCLBuffer(clBuffer& clbuffer, void* data, unsigned int size)
{
    // A larger destination is fine: only the first `clbuffer.size` bytes are written.
    VEXA_CHECK_TRUE(AI_LOG_ERROR, clbuffer.size <= size);
    cl_int err = CallOpencl<decltype(&::clEnqueueReadBuffer)>("clEnqueueReadBuffer",
        OpenclContextMngr::GetInstance().GetCommandQueue(), clbuffer.mem, static_cast<cl_bool>(CL_TRUE),
        static_cast<size_t>(0), static_cast<size_t>(clbuffer.size), data, 0U, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        TARVO_LOGE("OpenclEnqueueReadBuffer failed %d", err);
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

// Success is returned whatever the driver says. The record keeps its old handle and size, so the
// owner must not use or free it again.
uint32_t OpenclMemoryMngr::FreeCLBuffer(clBuffer& clbuffer)
{
    (void)CallOpencl<decltype(&::clReleaseMemObject)>("clReleaseMemObject", clbuffer.mem);
    return vexa::SUCCESS;
}

} // namespace tarvo
