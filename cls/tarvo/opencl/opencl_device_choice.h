// Which OpenCL platform and device a process uses, and what every platform
// offers. The driver is reached through a table of the few queries needed, so
// the plug-in (through its loader) and the command-line tools (through their
// own dlopen) choose by the very same rule; no logging here, the callers say
// what they were told.
#ifndef TARVO_OPENCL_DEVICE_CHOICE_H
#define TARVO_OPENCL_DEVICE_CHOICE_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_library_paths.h"

namespace tarvo {

// An index, or else a case-insensitive part of the platform's name.
inline constexpr char OPENCL_PLATFORM_ENV[] = "TARVO_OPENCL_PLATFORM";
inline constexpr char OPENCL_PLATFORM_PARAMETER[] = "persist.tarvo.opencl_platform";
// Counted among the chosen platform's devices of the requested type.
inline constexpr char OPENCL_DEVICE_INDEX_ENV[] = "TARVO_OPENCL_DEVICE_INDEX";
inline constexpr char OPENCL_DEVICE_INDEX_PARAMETER[] = "persist.tarvo.opencl_device_index";

struct OpenclQueries {
    decltype(&::clGetPlatformIDs) getPlatformIDs = nullptr;
    decltype(&::clGetPlatformInfo) getPlatformInfo = nullptr;
    decltype(&::clGetDeviceIDs) getDeviceIDs = nullptr;
    decltype(&::clGetDeviceInfo) getDeviceInfo = nullptr;
    decltype(&::clReleaseDevice) releaseDevice = nullptr; // may be absent
};

// The settings' names are for messages: where each value came from. A name
// that starts with "--" is a tool's option, written "--platform 5" (and
// advised as "use --device cpu"); any other is a variable or a system
// parameter, written "TARVO_OPENCL_PLATFORM=5" ("set ...=cpu").
struct OpenclDeviceRequest {
    cl_device_type type = CL_DEVICE_TYPE_GPU;
    std::string typeSetting = OPENCL_DEVICE_TYPE_ENV;
    std::string platform;          // empty: the default choice
    std::string platformSetting;
    std::string deviceIndex;       // empty: the first device of the type
    std::string deviceIndexSetting;
};

struct OpenclDeviceChoice {
    cl_int status = CL_SUCCESS; // of the step that found no device
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr; // a reference of the caller's own
    size_t platformIndex = 0;
    size_t deviceIndex = 0;
    std::string platformName;
    std::string reason;                // why there is no device, and what to do
    std::vector<std::string> warnings; // settings not used, and what was used instead
};

// Device type named by TARVO_OPENCL_DEVICE_TYPE ("gpu", "cpu", "accelerator",
// "all"). Returns false, with `type` set to the GPU type, for any other value.
bool ParseOpenclDeviceType(const char* value, cl_device_type& type);
// "gpu", "cpu", "accelerator", "all"; a device's own type by its first such bit.
const char* OpenclDeviceTypeName(cl_device_type type);

// True when the blank-separated `extensions` contain `name` as a whole word.
bool ExtensionListHas(const char* extensions, const char* name);

// The platform and device settings from the environment (the type is the
// caller's).
void ReadOpenclDeviceSettingsFromEnvironment(OpenclDeviceRequest& request);

// Without settings: the first platform's first device of the type, or, when
// the first platform has none, the next platform's that has one. A setting
// out of range adds a warning and the default is used for it. An explicitly
// chosen platform without a device of the type is not replaced.
OpenclDeviceChoice ChooseOpenclDevice(const OpenclQueries& cl, const OpenclDeviceRequest& request);

// A text property of a platform or a device; empty when it cannot be read.
std::string OpenclPlatformText(const OpenclQueries& cl, cl_platform_id platform, cl_platform_info what);
std::string OpenclDeviceText(const OpenclQueries& cl, cl_device_id device, cl_device_info what);

struct OpenclDeviceDescription {
    std::string name;
    cl_device_type type = 0;
    bool fp16 = false;               // cl_khr_fp16 listed: the native half path
    cl_device_fp_config halfFpConfig = 0; // CL_DEVICE_HALF_FP_CONFIG, 0 when not reported
    size_t image2dMaxWidth = 0;
    size_t image2dMaxHeight = 0;
    cl_ulong maxMemAllocSize = 0;
};
OpenclDeviceDescription DescribeOpenclDevice(const OpenclQueries& cl, cl_device_id device);
// "round-to-nearest inf-nan ..." as clinfo names the bits; "none" for 0.
std::string HalfFpConfigText(cl_device_fp_config config);

struct OpenclPlatformListing {
    std::string name;
    cl_int status = CL_SUCCESS; // of its device query; CL_DEVICE_NOT_FOUND for none
    std::vector<OpenclDeviceDescription> devices;
};
// Every platform with every device. Returns the platform query's status;
// `reason` says why there is no list.
cl_int ListOpenclDevices(const OpenclQueries& cl, std::vector<OpenclPlatformListing>& platforms, std::string& reason);

} // namespace tarvo

#endif // TARVO_OPENCL_DEVICE_CHOICE_H
