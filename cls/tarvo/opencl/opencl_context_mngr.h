// The process-wide device, context and in-order profiling queue.
#ifndef TARVO_OPENCL_CONTEXT_MNGR_H
#define TARVO_OPENCL_CONTEXT_MNGR_H

#include <cstdint>
#include <utility>

#include "cls/tarvo/opencl/opencl_device_choice.h"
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

// The platform and device settings of this build (the environment on Linux,
// the system parameters on device builds), and each source alone for the
// tests of both; the device type always comes from TARVO_OPENCL_DEVICE_TYPE.
void ReadOpenclDeviceSettings(OpenclDeviceRequest& request);
void ReadOpenclDeviceSettingsFromParameters(OpenclDeviceRequest& request);

// The device queries through the loader, each call resolved by name.
const OpenclQueries& LoaderOpenclQueries();

} // namespace tarvo

#endif // TARVO_OPENCL_CONTEXT_MNGR_H
