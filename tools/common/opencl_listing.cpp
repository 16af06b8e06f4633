/*
 * Prints the driver's platforms and devices as a text tree or a JSON object and marks the device
 * the choice rule picks. PrintOpenclListing opens the driver, takes the listing, then has Choose
 * run the rule and translate its answer into a position in that listing; both output forms read
 * these same two results. Failing to open or list goes through Fail and gives status 1, while
 * finding no suitable device is a normal result with status 0.
 */
#include "tools/common/opencl_listing.h"

#include <cstdio>
#include <vector>

#ifdef TARVO_LISTING_JSON
#include "tools/common/json_text.h"
#endif
#include "tools/common/opencl_devices.h"

namespace tarvo_tools {
namespace {

// `found` means the device was located in the listing; `platform` and `device` count only when it
// is true. `reason` and `warnings` are copied from the choice in either case.
struct Chosen {
    bool found = false;
    size_t platform = 0;
    size_t device = 0; // among all the platform's devices, as listed
    std::string which; // "first device of any type", "cpu device 1"
    std::string reason;
    std::vector<std::string> warnings;
};

// The type is a bit field, so one shared bit is enough. CL_DEVICE_TYPE_ALL is tested apart because
// a device reporting type 0 would fail the mask.
bool OfType(const tarvo::OpenclDeviceDescription& d, cl_device_type type)
{
    return type == CL_DEVICE_TYPE_ALL || (d.type & type) != 0;
}

// The plug-in's choice, placed in the listing.
Chosen Choose(const OpenclDriver& driver, const std::vector<tarvo::OpenclPlatformListing>& listing,
    const std::string& typeName, const GivenOptions& given)
{
    const tarvo::OpenclDeviceRequest request = DeviceRequest(typeName, given);
    const tarvo::OpenclDeviceChoice choice = tarvo::ChooseOpenclDevice(driver.queries, request);
    Chosen chosen;
    chosen.warnings = choice.warnings;
    chosen.reason = choice.reason;
    if (choice.device == nullptr) {
        return chosen;
    }
    // Only the indices are needed from here on, so the device reference can be given back.
    if (driver.queries.releaseDevice != nullptr) {
        (void)driver.queries.releaseDevice(choice.device);
    }
    const std::string type = tarvo::OpenclDeviceTypeName(request.type);
    const std::string ofType = request.type == CL_DEVICE_TYPE_ALL ? "device of any type" : type + " device";
    // For cpu, index 0 reads "first cpu device" and index 1 reads "cpu device 1".
    chosen.which = choice.deviceIndex == 0 ? "first " + ofType : ofType + " " + std::to_string(choice.deviceIndex);
    // The choice and the listing come from separate queries, so the index is checked before it is
    // used on the listing.
    if (choice.platformIndex >= listing.size()) {
        return chosen;
    }
    size_t seen = 0;
    const auto& devices = listing[choice.platformIndex].devices;
    for (size_t i = 0; i < devices.size(); ++i) {
        // choice.deviceIndex counts only devices of the requested type, while the listing holds
        // all of them. With gpu, cpu, gpu and a request for gpu index 1, the first gpu moves
        // `seen` to 1, the cpu is skipped without counting, and the last gpu matches, giving
        // device 2. `seen` only grows, so no second device can match.
        if (OfType(devices[i], request.type) && seen++ == choice.deviceIndex) {
            chosen.found = true;
            chosen.platform = choice.platformIndex;
            chosen.device = i;
        }
    }
    return chosen;
}

std::string Shape(const tarvo::OpenclDeviceDescription& d)
{
    return std::to_string(d.image2dMaxWidth) + "x" + std::to_string(d.image2dMaxHeight);
}

// The message goes to stderr in both modes; JSON mode adds an error object. Returns the exit
// status so that callers can return the call directly.
int Fail(const std::string& tool, bool json, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), message.c_str());
#ifdef TARVO_LISTING_JSON
    if (json) {
        PrintJsonError(1, message);
    }
#else
    (void)json;
#endif
    return 1;
}

} // namespace

int PrintOpenclListing(const std::string& tool, const std::string& typeName, const GivenOptions& given, bool json)
{
    const OpenclDriver driver = OpenOpenclDriver();
    if (!driver.Open()) {
        std::string tried;
        for (const std::string& path : driver.tried) {
            // The separator goes before every path but the first, as in "a.so, b.so".
            tried += (tried.empty() ? "" : ", ") + path;
        }
        return Fail(tool, json, "no OpenCL driver: " + driver.problem + " (tried " + tried + ")");
    }
    std::vector<tarvo::OpenclPlatformListing> listing;
    std::string reason;
    if (tarvo::ListOpenclDevices(driver.queries, listing, reason) != CL_SUCCESS) {
        return Fail(tool, json, reason + " (driver " + driver.library + ")");
    }
    const Chosen chosen = Choose(driver, listing, typeName, given);
#ifdef TARVO_LISTING_JSON
    if (json) {
        Json platforms = Json::array();
        for (size_t p = 0; p < listing.size(); ++p) {
            Json devices = Json::array();
            for (size_t i = 0; i < listing[p].devices.size(); ++i) {
                const tarvo::OpenclDeviceDescription& d = listing[p].devices[i];
                // "index" is the position among all the platform's devices, the same number the
                // text form prints after "Device #".
                devices.push_back({{"index", i}, {"name", d.name}, {"type", tarvo::OpenclDeviceTypeName(d.type)},
                    {"cl_khr_fp16", d.fp16}, {"half_fp_config", tarvo::HalfFpConfigText(d.halfFpConfig)},
                    {"image2d_max", {d.image2dMaxWidth, d.image2dMaxHeight}},
                    {"max_mem_alloc_size", d.maxMemAllocSize}, {"path", HalfPath(d.fp16)},
                    {"chosen", chosen.found && chosen.platform == p && chosen.device == i}});
            }
            platforms.push_back({{"index", p}, {"name", listing[p].name}, {"devices", devices}});
        }
        // Stays null when no device was located, so the "chosen" key is present either way.
        Json choice = nullptr;
        if (chosen.found) {
            choice = {{"platform_index", chosen.platform}, {"device_index", chosen.device}, {"which", chosen.which}};
        }
        const Json summary = {{"ok", true}, {"exit_status", 0}, {"opencl_library", driver.library},
            {"requested_type", typeName}, {"platforms", platforms}, {"chosen", choice},
            {"no_device_reason", chosen.reason.empty() ? Json(nullptr) : Json(chosen.reason)},
            {"warnings", chosen.warnings}};
        std::printf("%s\n", JsonText(summary).c_str());
        return 0;
    }
#endif
    // Also reached with `json` true when TARVO_LISTING_JSON is not defined, as the branch above is
    // then compiled out.
    std::printf("OpenCL driver %s\n", driver.library.c_str());
    for (size_t p = 0; p < listing.size(); ++p) {
        std::printf("Platform #%zu: %s\n", p, listing[p].name.c_str());
        const auto& devices = listing[p].devices;
        for (size_t i = 0; i < devices.size(); ++i) {
            const tarvo::OpenclDeviceDescription& d = devices[i];
            // The last device gets a corner and a blank below it; earlier ones get "+" and "|" so
            // that the branch line runs on to the next.
            const bool last = i + 1 == devices.size();
            std::printf(" %s-- Device #%zu: %s\n", last ? "`" : "+", i, d.name.c_str());
            std::printf(" %s     type %s, cl_khr_fp16 %s, half FP config %s, largest image %s, max allocation %llu "
                        "bytes, %s path%s\n",
                last ? " " : "|", tarvo::OpenclDeviceTypeName(d.type), d.fp16 ? "yes" : "no",
                tarvo::HalfFpConfigText(d.halfFpConfig).c_str(), Shape(d).c_str(),
                static_cast<unsigned long long>(d.maxMemAllocSize), HalfPath(d.fp16),
                chosen.found && chosen.platform == p && chosen.device == i ? " <- the plug-in's choice" : "");
        }
    }
    for (const std::string& warning : chosen.warnings) {
        std::printf("note: %s\n", warning.c_str());
    }
    if (chosen.found) {
        // The two numbers can differ: "device #2 (gpu device 1)" is the third device listed and
        // the second gpu.
        std::printf("the plug-in takes platform #%zu's device #%zu (%s)\n", chosen.platform, chosen.device,
            chosen.which.c_str());
    } else {
        std::printf("the plug-in takes no device: %s\n", chosen.reason.c_str());
    }
    return 0;
}

} // namespace tarvo_tools
