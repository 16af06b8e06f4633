/*
 * Finds the device by loading the driver at run time and calling three functions looked up by
 * name. QueryDevice goes from candidate paths to library, platform, device and properties, in that
 * order. A step that fails writes its sentence into `problem` and returns with `found` still
 * false.
 */
#include "tools/tarvo_run/opencl_device.h"

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "cls/tarvo/opencl/opencl_library_paths.h"

namespace tarvo_run {
namespace {

cl_device_type DeviceType(const std::string& name)
{
    if (name == "cpu") {
        return CL_DEVICE_TYPE_CPU;
    }
    if (name == "accelerator") {
        return CL_DEVICE_TYPE_ACCELERATOR;
    }
    if (name == "all") {
        return CL_DEVICE_TYPE_ALL;
    }
    return CL_DEVICE_TYPE_GPU;
}

// The type is a bit field in which a device may also set the default bit, so the bits are tested
// one by one instead of comparing the whole value.
std::string KindName(cl_device_type type)
{
    if ((type & CL_DEVICE_TYPE_GPU) != 0) {
        return "gpu";
    }
    if ((type & CL_DEVICE_TYPE_CPU) != 0) {
        return "cpu";
    }
    if ((type & CL_DEVICE_TYPE_ACCELERATOR) != 0) {
        return "accelerator";
    }
    return "other";
}

// Compares whole words: a substring search would also accept a longer extension name that merely
// contains the wanted one.
bool HasWord(const std::string& list, const std::string& word)
{
    std::istringstream words(list);
    std::string item;
    while (words >> item) {
        if (item == word) {
            return true;
        }
    }
    return false;
}

template <typename Fn>
Fn Resolve(void* library, const char* name)
{
    return reinterpret_cast<Fn>(dlsym(library, name));
}

} // namespace

DeviceInfo QueryDevice(const std::string& typeName)
{
    DeviceInfo info;
    info.typeName = typeName;
    // An empty variable counts as unset. A set one is the only candidate: when its file is
    // missing, the built-in paths are not tried.
    const char* overridePath = getenv(tarvo::OPENCL_LIBRARY_ENV);
    if (overridePath != nullptr && overridePath[0] != '\0') {
        info.tried.emplace_back(overridePath);
    } else {
        info.tried.assign(tarvo::OPENCL_LIBRARY_PATHS, tarvo::OPENCL_LIBRARY_PATHS + tarvo::OPENCL_LIBRARY_PATH_COUNT);
    }
    struct stat status = {};
    // The first existing path is final, even if it fails to load later. `status` then still
    // describes that path, and the regular-file test below depends on it.
    for (const std::string& path : info.tried) {
        if (stat(path.c_str(), &status) == 0) {
            info.library = path;
            break;
        }
    }
    if (info.library.empty()) {
        info.problem = "none of the candidate driver libraries exists";
        return info;
    }
    // As the plug-in does: opening a FIFO would wait for a writer for ever.
    if (!S_ISREG(status.st_mode)) {
        info.problem = info.library + " cannot be loaded (not a regular file)";
        return info;
    }
    // Never closed: the plug-in opens the same file, and keeping our reference
    // keeps the driver mapped until the process ends.
    void* library = dlopen(info.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        info.problem = info.library + " cannot be loaded (" + (reason != nullptr ? reason : "unknown reason") + ")";
        return info;
    }
    // Taking the types from the header's declarations keeps signature and calling convention
    // right, so the compiler checks the arguments of these calls.
    auto getPlatforms = Resolve<decltype(&clGetPlatformIDs)>(library, "clGetPlatformIDs");
    auto getDevices = Resolve<decltype(&clGetDeviceIDs)>(library, "clGetDeviceIDs");
    auto getInfo = Resolve<decltype(&clGetDeviceInfo)>(library, "clGetDeviceInfo");
    if (getPlatforms == nullptr || getDevices == nullptr || getInfo == nullptr) {
        info.problem = info.library + " is not an OpenCL driver (it lacks the device queries)";
        return info;
    }
    cl_platform_id platform = nullptr;
    // Room for one entry only, so further platforms are not looked at.
    cl_int err = getPlatforms(1U, &platform, nullptr);
    if (err != CL_SUCCESS || platform == nullptr) {
        info.problem = info.library + " reports no OpenCL platform (status " + std::to_string(err) + ")";
        return info;
    }
    cl_device_id device = nullptr;
    err = getDevices(platform, DeviceType(typeName), 1U, &device, nullptr);
    if (err != CL_SUCCESS || device == nullptr) {
        info.problem = "the first platform of " + info.library + " has no device of type " + typeName + " (status " +
                       std::to_string(err) + ")";
        return info;
    }
    // Asks for the size, then for the text. A failure gives an empty string and not a `problem`:
    // the device still counts as found, and an unreadable extension list leaves fp16 false.
    auto text = [&](cl_device_info what) {
        size_t size = 0;
        if (getInfo(device, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
            return std::string();
        }
        std::string value(size, '\0');
        if (getInfo(device, what, size, &value[0], nullptr) != CL_SUCCESS) {
            return std::string();
        }
        // The reported size includes the closing null: "gpu0" arrives as 5 bytes and is cut to 4.
        // Left in, the null would stick to the last extension and HasWord would not match it.
        value.resize(std::strlen(value.c_str()));
        return value;
    };
    info.name = text(CL_DEVICE_NAME);
    info.fp16 = HasWord(text(CL_DEVICE_EXTENSIONS), "cl_khr_fp16");
    // Asked of the device itself, because a request for "all" does not tell which kind was picked.
    cl_device_type kind = 0;
    if (getInfo(device, CL_DEVICE_TYPE, sizeof(kind), &kind, nullptr) == CL_SUCCESS) {
        info.kind = KindName(kind);
    } else {
        info.kind = "other";
    }
    info.found = true;
    return info;
}

} // namespace tarvo_run
