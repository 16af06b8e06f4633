// Creation, transfer and release of the GPU images and buffers. The records
// belong to their holders; the manager keeps no state.
#ifndef TARVO_OPENCL_MEMORY_MNGR_H
#define TARVO_OPENCL_MEMORY_MNGR_H

#include <cstdint>
#include <vector>

#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace tarvo {

// An RGBA half-precision 2-D image; shape is (width, height) once allocated.
// Copies share the memory object; only its one owner frees it.
struct clImage {
    cl_mem mem = nullptr;
    std::vector<unsigned int> shape;
};

// A read-write buffer of `size` bytes.
struct clBuffer {
    cl_mem mem = nullptr;
    unsigned int size = 0;
};

class OpenclMemoryMngr {
public:
    static OpenclMemoryMngr& GetInstance();

    uint32_t AllocImage2D(std::vector<unsigned int> shape, clImage& image);
    uint32_t ReadImage2D(clImage& image, void* data, unsigned int size);
    uint32_t FreeImage2D(clImage& image);
    uint32_t AllocCLBuffer(unsigned int size, clBuffer& clbuffer);
    uint32_t WriteCLBuffer(clBuffer& clbuffer, const void* data);
    uint32_t ReadCLBuffer(clBuffer& clbuffer, void* data, unsigned int size);
    uint32_t FreeCLBuffer(clBuffer& clbuffer);

    OpenclMemoryMngr(const OpenclMemoryMngr&) = delete;
    OpenclMemoryMngr& operator=(const OpenclMemoryMngr&) = delete;

private:
    OpenclMemoryMngr();
    ~OpenclMemoryMngr() = default;
};

} // namespace tarvo

#endif // TARVO_OPENCL_MEMORY_MNGR_H
