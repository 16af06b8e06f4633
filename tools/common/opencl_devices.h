// Which OpenCL device the plug-in will run on, and what every platform offers:
// the tools open the same driver library the plug-in will open (same
// candidates, same first-existing rule) and choose by the plug-in's own rule
// (cls/tarvo/opencl/opencl_device_choice), from the same settings.
#ifndef TOOLS_COMMON_OPENCL_DEVICES_H
#define TOOLS_COMMON_OPENCL_DEVICES_H

#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_device_choice.h"

namespace tarvo_tools {

// The driver library as the plug-in finds it, its device queries resolved.
struct OpenclDriver {
    std::string library;            // the driver library opened, if any
    std::vector<std::string> tried; // candidate paths, in order
    tarvo::OpenclQueries queries;
    std::string problem; // why there is no driver
    bool Open() const { return problem.empty(); }
};
// Never closed: the plug-in opens the same file, and keeping our reference
// keeps the driver mapped until the process ends.
OpenclDriver OpenOpenclDriver();

struct DeviceInfo {
    bool found = false;
    bool driverOpen = false; // the driver was opened: `problem` is the device choice's reason
    std::string library; // the driver library opened, if any
    std::vector<std::string> tried; // candidate paths, in order
    std::string typeName; // gpu, cpu, accelerator or all
    size_t platformIndex = 0;
    std::string platformName;
    size_t deviceIndex = 0; // among the platform's devices of the type
    std::string name; // CL_DEVICE_NAME
    std::string kind; // the device's own type: gpu, cpu, accelerator, other
    bool fp16 = false; // cl_khr_fp16 listed: native half arithmetic
    std::vector<std::string> warnings; // settings out of range, as the plug-in warns
    std::string problem; // why no device was found
};

// The device settings the user gave as the tool's options. The tool hands
// them to the plug-in as variables; its own messages name the options, so
// that their advice works when followed (--device wins over the variable).
struct GivenOptions {
    bool device = false;
    bool platform = false;
    bool deviceIndex = false;
};

// The request the plug-in makes: `typeName` as it reads
// TARVO_OPENCL_DEVICE_TYPE (an unknown value is treated as gpu, as the
// plug-in does), platform and device index from TARVO_OPENCL_PLATFORM and
// TARVO_OPENCL_DEVICE_INDEX; each named as the user gave it.
tarvo::OpenclDeviceRequest DeviceRequest(const std::string& typeName, const GivenOptions& given);
DeviceInfo QueryDevice(const std::string& typeName, const GivenOptions& given);

// "native" with cl_khr_fp16, else "fallback": the path the kernels take.
const char* HalfPath(bool fp16);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_OPENCL_DEVICES_H
