// The process-wide device, context and in-order profiling queue.
#ifndef TARVO_OPENCL_CONTEXT_MNGR_H
#define TARVO_OPENCL_CONTEXT_MNGR_H

#include <cstdint>
#include <utility>

#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace tarvo {

class OpenclContextMngr {
public:
    static OpenclContextMngr& GetInstance();

    // Handles as stored; null when construction stopped before them.
    cl_context GetContext();
    cl_device_id GetDevice();
    cl_command_queue GetCommandQueue();
    // (maximum width, maximum height) in pixels.
    std::pair<uint32_t, uint32_t> GetMaxImageShape();
    // True when the device lists cl_khr_fp16 among its extensions.
    bool SupportsFp16();

    uint32_t ReleaseSource();

    OpenclContextMngr(const OpenclContextMngr&) = delete;
    OpenclContextMngr& operator=(const OpenclContextMngr&) = delete;

private:
    class ExitRelease;

    OpenclContextMngr();
    ~OpenclContextMngr();
    // Makes this thread's exit guard; only the main thread's releases.
    static void ArmExitRelease() noexcept;
    void ReleaseAtExit();

    cl_context context_ = nullptr;
    cl_command_queue commandQueue_ = nullptr;
    cl_device_id device_ = nullptr;
    std::pair<uint32_t, uint32_t> maxImageShape_ = {0, 0};
    bool supportsFp16_ = false;
};

// Device type named by TARVO_OPENCL_DEVICE_TYPE ("gpu", "cpu", "accelerator",
// "all"). Returns false, with `type` set to the GPU type, for any other value.
bool ParseOpenclDeviceType(const char* value, cl_device_type& type);

// True when the blank-separated `extensions` contain `name` as a whole word.
bool ExtensionListHas(const char* extensions, const char* name);

} // namespace tarvo

#endif // TARVO_OPENCL_CONTEXT_MNGR_H
