/*
 * Turns a request for a device type, a platform and a device index into one OpenCL device, and can
 * also describe the devices of every platform. Driver calls go through the OpenclQueries table the
 * caller passes in, and no state is kept between calls. A choice runs in steps: list the
 * platforms, name them, narrow them to the requested one, take the first that has a matching
 * device, then fetch the device by index. A platform or index setting that fits nothing only adds
 * a warning and falls back to the default, while a missing device or a failed query ends in a
 * status and a reason.
 */
#include "cls/tarvo/opencl/opencl_device_choice.h"

#include <CL/cl_ext.h>
#include <stdlib.h>

#include <cctype>
#include <cstring>

#include "cls/tarvo/opencl/opencl_errors.h"
#include "cls/tarvo/opencl/opencl_library_paths.h"

namespace tarvo {
namespace {

// The types a platform can offer, in the order a reason names them.
constexpr cl_device_type OFFERED_TYPES[] = {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_ACCELERATOR};

// Accepts plain decimal digits only, so "", "+1" and "1 " fail. Callers must test the result
// before using index: "12a" returns false but has already left 12 in it.
bool ParseIndex(const std::string& text, size_t& index)
{
    // Nine digits at most keep the value at 999999999 or below, so it cannot overflow a 32-bit
    // type.
    if (text.empty() || text.size() > 9) {
        return false;
    }
    index = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // "12" runs 0 * 10 + 1 = 1, then 1 * 10 + 2 = 12.
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

// A tool's option ("--platform") rather than a variable or a parameter.
bool IsToolOption(const std::string& setting)
{
    // Position 0 is valid for an empty string too, so an unset setting name gives false and does
    // not throw.
    return setting.compare(0, 2, "--") == 0;
}

// "--platform 5" for a tool's option, "TARVO_OPENCL_PLATFORM=5" otherwise.
std::string SettingText(const std::string& setting, const std::string& value)
{
    return setting + (IsToolOption(setting) ? " " : "=") + value;
}

// What to do to get `value` into `setting`.
std::string SettingAdvice(const std::string& setting, const std::string& value)
{
    return (IsToolOption(setting) ? "use " : "set ") + SettingText(setting, value);
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        // tolower is undefined for negative values other than EOF, which a plain char above 127
        // can be; hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Quoted(const std::string& name)
{
    return "\"" + name + "\"";
}

cl_int ListPlatforms(const OpenclQueries& cl, std::vector<cl_platform_id>& platforms)
{
    cl_uint count = 0;
    cl_int err = cl.getPlatformIDs(0U, nullptr, &count);
    if (err != CL_SUCCESS) {
        return err;
    }
    // Success with no platforms becomes an error status, so callers take their failure path.
    if (count == 0) {
        return CL_PLATFORM_NOT_FOUND_KHR;
    }
    platforms.assign(count, nullptr);
    err = cl.getPlatformIDs(count, platforms.data(), &count);
    // The number of platforms may change between the two calls. If 3 were announced and 2
    // delivered, the list is cut to 2 so that no null handle remains; if more exist by now, the 3
    // asked for are kept.
    platforms.resize(err == CL_SUCCESS && count < platforms.size() ? count : platforms.size());
    return err;
}

// Devices of `type` on `platform`; a platform without one counts 0 with
// CL_DEVICE_NOT_FOUND. Hands out no device.
cl_uint CountDevices(const OpenclQueries& cl, cl_platform_id platform, cl_device_type type, cl_int& err)
{
    cl_uint count = 0;
    err = cl.getDeviceIDs(platform, type, 0U, nullptr, &count);
    // A driver may report "none" as success with a zero count; mapping it to CL_DEVICE_NOT_FOUND
    // leaves callers one code to test.
    if (err == CL_SUCCESS && count == 0) {
        err = CL_DEVICE_NOT_FOUND;
    }
    return err == CL_SUCCESS ? count : 0U;
}

// "cpu", "gpu, cpu", or "no device".
std::string OfferedTypes(const OpenclQueries& cl, cl_platform_id platform, cl_device_type& firstOffered)
{
    std::string offered;
    for (cl_device_type type : OFFERED_TYPES) {
        cl_int err = CL_SUCCESS;
        if (CountDevices(cl, platform, type, err) > 0) {
            // Has to run before the append below, since an empty text is what marks the first type
            // found. When nothing is offered firstOffered is not written, so callers set it to 0
            // beforehand.
            if (offered.empty()) {
                firstOffered = type;
            }
            offered += (offered.empty() ? "" : ", ") + std::string(OpenclDeviceTypeName(type));
        }
    }
    return offered.empty() ? "no device" : offered;
}

// A text property through `query` (clGetPlatformInfo or clGetDeviceInfo):
// its size, then its bytes; empty when it cannot be read.
template <typename Query, typename Object, typename Info>
std::string InfoText(Query query, Object object, Info what)
{
    size_t size = 0;
    if (query(object, what, 0, nullptr, &size) != CL_SUCCESS || size == 0) {
        return std::string();
    }
    std::string value(size, '\0');
    if (query(object, what, size, &value[0], nullptr) != CL_SUCCESS) {
        return std::string();
    }
    // The reported size includes the terminating null: "GPU" arrives as 4 bytes and is cut to 3.
    // Without the cut the null would end up inside joined messages.
    value.resize(strlen(value.c_str()));
    return value;
}

// "no gpu device", or "no device" when any type would do.
std::string NoDevice(cl_device_type type)
{
    return type == CL_DEVICE_TYPE_ALL ? "no device" : "no " + std::string(OpenclDeviceTypeName(type)) + " device";
}

std::string PlatformLabel(const std::vector<std::string>& names, size_t index)
{
    return "platform " + std::to_string(index) + " " + Quoted(names[index]);
}

// The list a warning shows: 0 "A", 1 "B".
std::string PlatformList(const std::vector<std::string>& names)
{
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        list += (i == 0 ? "" : ", ") + std::to_string(i) + " " + Quoted(names[i]);
    }
    return list;
}

// The platforms a choice looks at: all of them, or the one a setting names.
struct PlatformRange {
    // Half-open: platform 2 alone is {2, 3}, with a Count of 1.
    size_t first;
    size_t end;
    size_t Count() const { return end - first; }
};

// Why no platform in `range` has a device of the requested type, with the
// setting that would find one.
std::string NoDeviceReason(const OpenclQueries& cl, const std::vector<cl_platform_id>& platforms,
    const std::vector<std::string>& names, PlatformRange range, const OpenclDeviceRequest& request)
{
    const cl_device_type type = request.type;
    std::string reason;
    cl_device_type hint = 0;
    // Also taken when the system has just one platform, whether or not a setting names it.
    if (range.Count() == 1) {
        reason = NoDevice(type) + " on platform " + names[range.first] + "; it has: " +
                 OfferedTypes(cl, platforms[range.first], hint);
    } else {
        reason = NoDevice(type) + " on any of the " + std::to_string(range.Count()) + " platforms:";
        for (size_t i = range.first; i < range.end; ++i) {
            cl_device_type first = 0;
            reason += (i == range.first ? " " : "; ") + names[i] + " has: " + OfferedTypes(cl, platforms[i], first);
            // Keeps the first type found across the platforms, so the advice suggests a single
            // setting even when several would work.
            hint = hint == 0 ? first : hint;
        }
    }
    // Zero means no platform offered anything, so there is nothing to advise. With a cpu hint and
    // a setting called "--type", the text gains "; use --type cpu".
    if (hint != 0) {
        reason += "; " + SettingAdvice(request.typeSetting, OpenclDeviceTypeName(hint));
    }
    return reason;
}

// The platform the setting names, or names.size() with a warning when it
// names none.
size_t PlatformFromSetting(const OpenclDeviceRequest& request, const std::vector<std::string>& names,
    std::vector<std::string>& warnings)
{
    const std::string setting = SettingText(request.platformSetting, request.platform);
    size_t index = 0;
    // A number is tried first: "3" is an index even if a platform name contains a 3, and when out
    // of range it is not retried as a name.
    if (ParseIndex(request.platform, index)) {
        if (index < names.size()) {
            return index;
        }
        warnings.push_back(setting + " is out of range: there " +
                           (names.size() == 1 ? std::string("is 1 platform") :
                                                "are " + std::to_string(names.size()) + " platforms") +
                           " (" + PlatformList(names) + "); using the default choice");
        return names.size();
    }
    const std::string part = Lower(request.platform);
    // The first match in platform order wins, ignoring case: with "Alpha" and "Beta", "ETA" gives
    // 1 and "a" gives 0. An empty part would match the first platform, so the caller skips this
    // function for an empty setting.
    for (size_t i = 0; i < names.size(); ++i) {
        if (Lower(names[i]).find(part) != std::string::npos) {
            return i;
        }
    }
    warnings.push_back(setting + " names no platform (" + PlatformList(names) + "); using the default choice");
    return names.size();
}

} // namespace

bool ParseOpenclDeviceType(const char* value, cl_device_type& type)
{
    struct DeviceTypeName {
        const char* name;
        cl_device_type type;
    };
    static const DeviceTypeName NAMES[] = {
        {"gpu", CL_DEVICE_TYPE_GPU},
        {"cpu", CL_DEVICE_TYPE_CPU},
        {"accelerator", CL_DEVICE_TYPE_ACCELERATOR},
        {"all", CL_DEVICE_TYPE_ALL},
    };
    // Set before the lookup, so that an unknown name returns false and still leaves a usable type.
    // Names are case-sensitive: "CPU" is unknown and leaves gpu.
    type = CL_DEVICE_TYPE_GPU;
    if (value == nullptr || value[0] == '\0') {
        return true;
    }
    for (const DeviceTypeName& entry : NAMES) {
        if (strcmp(value, entry.name) == 0) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

const char* OpenclDeviceTypeName(cl_device_type type)
{
    // Must come first: CL_DEVICE_TYPE_ALL has the gpu bit set as well and would otherwise be named
    // "gpu".
    if (type == CL_DEVICE_TYPE_ALL) {
        return "all";
    }
    // Tests the bit and not equality, because a device may also carry CL_DEVICE_TYPE_DEFAULT. With
    // several bits set, gpu wins over cpu, and cpu over accelerator.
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

// Compares whole words, since a substring search would find "cl_khr_fp16" inside a longer name
// such as "cl_khr_fp16_extra".
bool ExtensionListHas(const char* extensions, const char* name)
{
    if (extensions == nullptr || name == nullptr || name[0] == '\0') {
        return false;
    }
    const size_t nameLength = strlen(name);
    const char* cursor = extensions;
    while (*cursor != '\0') {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\n') {
            ++cursor;
        }
        const char* wordEnd = cursor;
        while (*wordEnd != '\0' && *wordEnd != ' ' && *wordEnd != '\t' && *wordEnd != '\n') {
            ++wordEnd;
        }
        // Trailing blanks leave an empty word at the end of the list; its length 0 cannot equal
        // nameLength, which is at least 1 here.
        if (static_cast<size_t>(wordEnd - cursor) == nameLength && strncmp(cursor, name, nameLength) == 0) {
            return true;
        }
        cursor = wordEnd;
    }
    return false;
}

void ReadOpenclDeviceSettingsFromEnvironment(OpenclDeviceRequest& request)
{
    // secure_getenv also returns null when the process runs with raised privileges, so there the
    // settings count as unset.
    const char* platform = secure_getenv(OPENCL_PLATFORM_ENV);
    const char* deviceIndex = secure_getenv(OPENCL_DEVICE_INDEX_ENV);
    // A std::string must not be assigned a null pointer; empty is what ChooseOpenclDevice reads as
    // "not set".
    request.platform = platform == nullptr ? "" : platform;
    request.platformSetting = OPENCL_PLATFORM_ENV;
    request.deviceIndex = deviceIndex == nullptr ? "" : deviceIndex;
    request.deviceIndexSetting = OPENCL_DEVICE_INDEX_ENV;
}

// On success the caller holds the chosen device. On failure the status and the reason say why, and
// warnings may be present in both cases.
OpenclDeviceChoice ChooseOpenclDevice(const OpenclQueries& cl, const OpenclDeviceRequest& request)
{
    OpenclDeviceChoice choice;
    std::vector<cl_platform_id> platforms;
    choice.status = ListPlatforms(cl, platforms);
    if (choice.status != CL_SUCCESS) {
        choice.reason = "no OpenCL platform: clGetPlatformIDs failed with " + OpenclStatusText(choice.status);
        return choice;
    }
    std::vector<std::string> names;
    for (size_t i = 0; i < platforms.size(); ++i) {
        std::string name = OpenclPlatformText(cl, platforms[i], CL_PLATFORM_NAME);
        // A platform without a readable name still gets an entry, such as "platform 1", so names
        // and platforms share their indices.
        names.push_back(name.empty() ? "platform " + std::to_string(i) : name);
    }

    PlatformRange searched = {0, platforms.size()};
    if (!request.platform.empty()) {
        const size_t chosen = PlatformFromSetting(request, names, choice.warnings);
        // names.size() means the setting matched nothing: the warning is recorded and the search
        // stays on all platforms.
        if (chosen < names.size()) {
            searched = {chosen, chosen + 1};
        }
    }
    cl_uint count = 0;
    cl_int firstFailure = CL_SUCCESS; // a query that failed otherwise than with "none"
    for (size_t i = searched.first; i < searched.end; ++i) {
        cl_int err = CL_SUCCESS;
        count = CountDevices(cl, platforms[i], request.type, err);
        if (count > 0) {
            choice.platformIndex = i;
            break;
        }
        // Holds the latest failure and may be stale once a later platform succeeds; the device
        // query further down overwrites it.
        choice.status = err;
        if (err != CL_DEVICE_NOT_FOUND && firstFailure == CL_SUCCESS) {
            firstFailure = err;
        }
    }
    if (count == 0) {
        // A real query failure outranks "none": if platform 0 fails with CL_OUT_OF_RESOURCES and
        // platform 1 has no device, the first status is reported.
        if (firstFailure != CL_SUCCESS) {
            choice.status = firstFailure;
            choice.reason = NoDevice(request.type) + ": clGetDeviceIDs failed with " + OpenclStatusText(firstFailure);
        } else {
            choice.reason = NoDeviceReason(cl, platforms, names, searched, request);
        }
        return choice;
    }
    choice.platform = platforms[choice.platformIndex];
    choice.platformName = names[choice.platformIndex];

    const std::string typeName = OpenclDeviceTypeName(request.type);
    if (!request.deviceIndex.empty()) {
        size_t index = 0;
        // Text that is no number gets the same warning as a number that is too large, and
        // deviceIndex keeps its default.
        if (ParseIndex(request.deviceIndex, index) && index < count) {
            choice.deviceIndex = index;
        } else {
            choice.warnings.push_back(SettingText(request.deviceIndexSetting, request.deviceIndex) +
                                      " is out of range: " + PlatformLabel(names, choice.platformIndex) + " has " +
                                      std::to_string(count) + (request.type == CL_DEVICE_TYPE_ALL ? "" : " " + typeName) +
                                      " device" + (count == 1 ? "" : "s") + "; using device 0");
        }
    }
    // Every device handed out up to the chosen one; the others go back.
    std::vector<cl_device_id> devices(choice.deviceIndex + 1, nullptr);
    // The driver fills the array from its first device on, so reaching device 2 takes 3 entries.
    // The cast loses nothing, as deviceIndex is below count and the size therefore at most count.
    choice.status = cl.getDeviceIDs(choice.platform, request.type, static_cast<cl_uint>(devices.size()),
        devices.data(), nullptr);
    if (choice.status != CL_SUCCESS) {
        // Cleared so that a failed choice does not carry a platform handle; the index stays,
        // because the reason below uses it.
        choice.platform = nullptr;
        choice.reason = NoDevice(request.type) + ": clGetDeviceIDs on " + PlatformLabel(names, choice.platformIndex) +
                        " failed with " + OpenclStatusText(choice.status);
        return choice;
    }
    choice.device = devices[choice.deviceIndex];
    // Stops before deviceIndex, so the chosen device is not released. The table may leave
    // releaseDevice null, and then nothing is given back.
    for (size_t i = 0; i < choice.deviceIndex; ++i) {
        if (cl.releaseDevice != nullptr && devices[i] != nullptr) {
            (void)cl.releaseDevice(devices[i]);
        }
    }
    return choice;
}

std::string OpenclPlatformText(const OpenclQueries& cl, cl_platform_id platform, cl_platform_info what)
{
    // Without this query the name is empty, and ChooseOpenclDevice falls back to numbered names.
    return cl.getPlatformInfo == nullptr ? std::string() : InfoText(cl.getPlatformInfo, platform, what);
}

std::string OpenclDeviceText(const OpenclQueries& cl, cl_device_id device, cl_device_info what)
{
    // getDeviceInfo is called without a null test, so the table has to supply it.
    return InfoText(cl.getDeviceInfo, device, what);
}

OpenclDeviceDescription DescribeOpenclDevice(const OpenclQueries& cl, cl_device_id device)
{
    OpenclDeviceDescription d;
    d.name = OpenclDeviceText(cl, device, CL_DEVICE_NAME);
    // The temporary string lives until the end of this statement, which keeps its c_str() valid
    // during the search.
    d.fp16 = ExtensionListHas(OpenclDeviceText(cl, device, CL_DEVICE_EXTENSIONS).c_str(), "cl_khr_fp16");
    // A query the device does not answer leaves the zero.
    auto value = [&](cl_device_info what, auto& out) {
        // The driver writes into a copy, so a failed query cannot leave a partial value in the
        // field. sizeof(read) follows the field's type, which must therefore be as wide as the
        // property.
        auto read = out;
        if (cl.getDeviceInfo(device, what, sizeof(read), &read, nullptr) == CL_SUCCESS) {
            out = read;
        }
    };
    value(CL_DEVICE_TYPE, d.type);
    value(CL_DEVICE_HALF_FP_CONFIG, d.halfFpConfig);
    value(CL_DEVICE_IMAGE2D_MAX_WIDTH, d.image2dMaxWidth);
    value(CL_DEVICE_IMAGE2D_MAX_HEIGHT, d.image2dMaxHeight);
    value(CL_DEVICE_MAX_MEM_ALLOC_SIZE, d.maxMemAllocSize);
    return d;
}

std::string HalfFpConfigText(cl_device_fp_config config)
{
    struct Flag {
        cl_device_fp_config bit;
        const char* name;
    };
    static const Flag FLAGS[] = {
        {CL_FP_DENORM, "denorm"},
        {CL_FP_INF_NAN, "inf-nan"},
        {CL_FP_ROUND_TO_NEAREST, "round-to-nearest"},
        {CL_FP_ROUND_TO_ZERO, "round-to-zero"},
        {CL_FP_ROUND_TO_INF, "round-to-inf"},
        {CL_FP_FMA, "fma"},
        {CL_FP_SOFT_FLOAT, "soft-float"},
        {CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT, "correctly-rounded-divide-sqrt"},
    };
    std::string text;
    for (const Flag& flag : FLAGS) {
        // Names appear in table order: CL_FP_FMA with CL_FP_DENORM gives "denorm fma". Bits
        // outside the table are ignored, so a value made up of those alone reads "none".
        if ((config & flag.bit) != 0) {
            text += (text.empty() ? "" : " ") + std::string(flag.name);
        }
    }
    return text.empty() ? "none" : text;
}

// Only a failed platform query makes this fail and writes reason. Trouble on a single platform
// goes into that entry's status, and the other platforms are still listed. Entries are appended,
// so what listing held before stays.
cl_int ListOpenclDevices(const OpenclQueries& cl, std::vector<OpenclPlatformListing>& listing, std::string& reason)
{
    std::vector<cl_platform_id> platforms;
    const cl_int err = ListPlatforms(cl, platforms);
    if (err != CL_SUCCESS) {
        reason = "no OpenCL platform: clGetPlatformIDs failed with " + OpenclStatusText(err);
        return err;
    }
    for (size_t i = 0; i < platforms.size(); ++i) {
        OpenclPlatformListing entry;
        entry.name = OpenclPlatformText(cl, platforms[i], CL_PLATFORM_NAME);
        const cl_uint count = CountDevices(cl, platforms[i], CL_DEVICE_TYPE_ALL, entry.status);
        std::vector<cl_device_id> devices(count, nullptr);
        if (count > 0) {
            entry.status = cl.getDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, count, devices.data(), nullptr);
        }
        // A platform without devices has CL_DEVICE_NOT_FOUND here and is listed with an empty
        // device list.
        if (entry.status == CL_SUCCESS) {
            for (cl_device_id device : devices) {
                // The description must be taken before the handle is released; the listing keeps
                // the description, not the handle.
                entry.devices.push_back(DescribeOpenclDevice(cl, device));
                if (cl.releaseDevice != nullptr) {
                    (void)cl.releaseDevice(device);
                }
            }
        }
        listing.push_back(std::move(entry));
    }
    return CL_SUCCESS;
}

} // namespace tarvo
