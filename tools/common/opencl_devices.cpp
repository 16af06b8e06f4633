/*
 * Opens the OpenCL driver library and asks it which device a given request would get.
 * OpenOpenclDriver picks the library file and looks up the query functions; QueryDevice passes
 * these, with the request built by DeviceRequest, to the shared choice code and copies the answer
 * into a DeviceInfo. Failures come back as text in `problem`, so callers test Open() or `found`
 * before using the rest.
 */
#include "tools/common/opencl_devices.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "cls/tarvo/opencl/opencl_library_paths.h"

namespace tarvo_tools {
namespace {

// The function type is deduced from the field passed in. A missing symbol leaves the field null,
// so the caller must check the ones it needs.
template <typename Fn>
void Resolve(void* library, const char* name, Fn& function)
{
    function = reinterpret_cast<Fn>(dlsym(library, name));
}

} // namespace

OpenclDriver OpenOpenclDriver()
{
    OpenclDriver driver;
    const char* overridePath = getenv(tarvo::OPENCL_LIBRARY_ENV);
    // An empty variable counts as unset. A set one replaces the built-in candidates entirely, with
    // no fallback to them.
    if (overridePath != nullptr && overridePath[0] != '\0') {
        driver.tried.emplace_back(overridePath);
    } else {
        driver.tried.assign(tarvo::OPENCL_LIBRARY_PATHS, tarvo::OPENCL_LIBRARY_PATHS + tarvo::OPENCL_LIBRARY_PATH_COUNT);
    }
    // Outlives the loop on purpose: after the break it still describes the path kept in
    // driver.library, which the file type test below relies on.
    struct stat status = {};
    for (const std::string& path : driver.tried) {
        if (stat(path.c_str(), &status) == 0) {
            // The first path that exists wins, even if it then fails to load; later candidates are
            // not tried.
            driver.library = path;
            break;
        }
    }
    if (driver.library.empty()) {
        driver.problem = "none of the candidate driver libraries exists";
        return driver;
    }
    // As the plug-in does: opening a FIFO would wait for a writer for ever.
    if (!S_ISREG(status.st_mode)) {
        driver.problem = driver.library + " cannot be loaded (not a regular file)";
        return driver;
    }
    void* library = dlopen(driver.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        driver.problem = driver.library + " cannot be loaded (" + (reason != nullptr ? reason : "unknown reason") + ")";
        return driver;
    }
    tarvo::OpenclQueries& q = driver.queries;
    Resolve(library, "clGetPlatformIDs", q.getPlatformIDs);
    Resolve(library, "clGetPlatformInfo", q.getPlatformInfo);
    Resolve(library, "clGetDeviceIDs", q.getDeviceIDs);
    Resolve(library, "clGetDeviceInfo", q.getDeviceInfo);
    Resolve(library, "clReleaseDevice", q.releaseDevice);
    // Only these three are required. clReleaseDevice may be missing from a driver older than
    // OpenCL 1.2, so its users test the pointer first.
    if (q.getPlatformIDs == nullptr || q.getDeviceIDs == nullptr || q.getDeviceInfo == nullptr) {
        driver.problem = driver.library + " is not an OpenCL driver (it lacks the device queries)";
    }
    return driver;
}

const char* HalfPath(bool fp16)
{
    return fp16 ? "native" : "fallback";
}

tarvo::OpenclDeviceRequest DeviceRequest(const std::string& typeName, const GivenOptions& given)
{
    tarvo::OpenclDeviceRequest request;
    (void)tarvo::ParseOpenclDeviceType(typeName.c_str(), request.type);
    tarvo::ReadOpenclDeviceSettingsFromEnvironment(request);
    // These flags change only the names used in messages, not the values requested.
    if (given.device) {
        request.typeSetting = "--device";
    }
    if (given.platform) {
        request.platformSetting = "--platform";
    }
    if (given.deviceIndex) {
        request.deviceIndexSetting = "--device-index";
    }
    return request;
}

DeviceInfo QueryDevice(const std::string& typeName, const GivenOptions& given)
{
    DeviceInfo info;
    const OpenclDriver driver = OpenOpenclDriver();
    // Copied before the check so that a failed result still shows what was tried.
    info.library = driver.library;
    info.tried = driver.tried;
    if (!driver.Open()) {
        info.problem = driver.problem;
        return info;
    }
    info.driverOpen = true;
    const tarvo::OpenclDeviceRequest request = DeviceRequest(typeName, given);
    info.typeName = tarvo::OpenclDeviceTypeName(request.type);
    const tarvo::OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(driver.queries, request);
    info.warnings = choice.warnings;
    if (choice.device == nullptr) {
        info.problem = choice.reason;
        return info;
    }
    // Must come before the release below, after which the handle may no longer be used.
    const tarvo::OpenclDeviceDescription d = tarvo::DescribeOpenclDevice(driver.queries, choice.device);
    if (driver.queries.releaseDevice != nullptr) {
        (void)driver.queries.releaseDevice(choice.device);
    }
    info.platformIndex = choice.platformIndex;
    info.platformName = choice.platformName;
    info.deviceIndex = choice.deviceIndex;
    info.name = d.name;
    info.fp16 = d.fp16;
    info.kind = d.type == 0 ? "other" : tarvo::OpenclDeviceTypeName(d.type);
    // Set last, so every early return above leaves it false.
    info.found = true;
    return info;
}

} // namespace tarvo_tools
