#include "cls/tarvo/opencl/opencl_context_mngr.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cls/tarvo/opencl/opencl_errors.h"
#include "cls/tarvo/util/reason.h"
#include "sys_param.h"

namespace tarvo {
namespace {

constexpr const char* DEVICE_TYPE_ENV = "TARVO_OPENCL_DEVICE_TYPE";
constexpr const char* FP16_EXTENSION = "cl_khr_fp16";

cl_int LoaderGetPlatformIDs(cl_uint entries, cl_platform_id* platforms, cl_uint* count)
{
    return CallOpencl<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs", entries, platforms, count);
}

cl_int LoaderGetPlatformInfo(cl_platform_id platform, cl_platform_info what, size_t size, void* value, size_t* sizeRet)
{
    return CallOpencl<decltype(&::clGetPlatformInfo)>("clGetPlatformInfo", platform, what, size, value, sizeRet);
}

cl_int LoaderGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint entries, cl_device_id* devices,
    cl_uint* count)
{
    return CallOpencl<decltype(&::clGetDeviceIDs)>("clGetDeviceIDs", platform, type, entries, devices, count);
}

cl_int LoaderGetDeviceInfo(cl_device_id device, cl_device_info what, size_t size, void* value, size_t* sizeRet)
{
    return CallOpencl<decltype(&::clGetDeviceInfo)>("clGetDeviceInfo", device, what, size, value, sizeRet);
}

cl_int LoaderReleaseDevice(cl_device_id device)
{
    return CallOpencl<decltype(&::clReleaseDevice)>("clReleaseDevice", device);
}

// Long enough for any index and any name part a user types.
constexpr unsigned int PARAMETER_BUFFER_SIZE = 128;

std::string ReadParameter(const char* key)
{
    char value[PARAMETER_BUFFER_SIZE] = {0};
    return GetParameter(key, "", value, sizeof(value)) > 0 ? std::string(value) : std::string();
}

void LogChosenDevice(const OpenclDeviceChoice& choice, bool fp16)
{
    try {
        const OpenclQueries& cl = LoaderOpenclQueries();
        const std::string name = OpenclDeviceText(cl, choice.device, CL_DEVICE_NAME);
        cl_device_type type = 0;
        (void)cl.getDeviceInfo(choice.device, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);
        TARVO_LOGI("OpenCL platform %zu \"%s\", %s device %zu \"%s\": %s", choice.platformIndex,
            choice.platformName.c_str(), OpenclDeviceTypeName(type), choice.deviceIndex, name.c_str(),
            fp16 ? "native half precision (cl_khr_fp16)" : "the float fallback path (no cl_khr_fp16)");
    } catch (...) {
        // No memory for the name: the line is left out.
    }
}

// Never throws: no memory for the choice is a failed choice.
OpenclDeviceChoice ChooseDevice(const OpenclDeviceRequest& request)
{
    try {
        return ChooseOpenclDevice(LoaderOpenclQueries(), request);
    } catch (...) {
        OpenclDeviceChoice none;
        none.status = CL_OUT_OF_HOST_MEMORY;
        return none;
    }
}

bool OnMainThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

} // namespace

// At exit, glibc runs the main thread's thread-local destructors before any
// static destructor, and drivers keep per-thread bookkeeping there that their
// release calls still use. A thread-local guard made right after the driver's
// first call on the main thread is destroyed before that bookkeeping and
// releases from there. The end of any other thread is not the process's end.
class OpenclContextMngr::ExitRelease {
public:
    ExitRelease() noexcept : armed_(OnMainThread()) {}
    ~ExitRelease()
    {
        if (armed_) {
            OpenclContextMngr::GetInstance().ReleaseAtExit();
        }
    }
    ExitRelease(const ExitRelease&) = delete;
    ExitRelease& operator=(const ExitRelease&) = delete;

private:
    bool armed_;
};

OpenclContextMngr::OpenclContextMngr()
{
    // The wrapper must be complete first so that it is destroyed after us and
    // our releases still reach the driver.
    (void)OpenclWrapper::GetInstance();

    OpenclDeviceRequest request;
    const char* deviceTypeName = secure_getenv(DEVICE_TYPE_ENV);
    if (!ParseOpenclDeviceType(deviceTypeName, request.type)) {
        TARVO_LOGW("unknown %s value %s, using gpu", DEVICE_TYPE_ENV, deviceTypeName);
    }
    ReadOpenclDeviceSettings(request);

    // From here on every thread makes its exit guard right after its first
    // driver call, this one's included.
    SetFirstDriverCallHook(&OpenclContextMngr::ArmExitRelease);
    const OpenclDeviceChoice choice = ChooseDevice(request);
    for (const std::string& warning : choice.warnings) {
        TARVO_LOGW("%s", warning.c_str());
    }
    cl_platform_id platform = choice.platform;
    device_ = choice.device;
    cl_int err = choice.status;
    if (err != CL_SUCCESS && !choice.reason.empty()) {
        TARVO_REASON("%s", choice.reason.c_str());
    }
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, err == CL_SUCCESS);

    // The statuses of the size queries are not examined: the shape holds
    // whatever they left.
    size_t value = 0;
    (void)CallOpencl<decltype(&::clGetDeviceInfo)>(
        "clGetDeviceInfo", device_, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(value), &value, nullptr);
    maxImageShape_.first = static_cast<uint32_t>(value);
    TARVO_LOGD("CL_DEVICE_IMAGE2D_MAX_WIDTH: %ld", static_cast<long>(value));
    (void)CallOpencl<decltype(&::clGetDeviceInfo)>(
        "clGetDeviceInfo", device_, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(value), &value, nullptr);
    maxImageShape_.second = static_cast<uint32_t>(value);
    TARVO_LOGD("CL_DEVICE_IMAGE2D_MAX_HEIGHT: %ld", static_cast<long>(value));

    // Without cl_khr_fp16 the programs are built with the half fallback; a
    // list that cannot be read counts as not having it.
    size_t extensionsSize = 0;
    if (CallOpencl<decltype(&::clGetDeviceInfo)>(
            "clGetDeviceInfo", device_, CL_DEVICE_EXTENSIONS, 0, nullptr, &extensionsSize) == CL_SUCCESS) {
        std::unique_ptr<char[]> extensions(new (std::nothrow) char[extensionsSize + 1]());
        if (extensions != nullptr &&
            CallOpencl<decltype(&::clGetDeviceInfo)>("clGetDeviceInfo", device_, CL_DEVICE_EXTENSIONS,
                extensionsSize, extensions.get(), nullptr) == CL_SUCCESS) {
            supportsFp16_ = ExtensionListHas(extensions.get(), FP16_EXTENSION);
        }
    }
    TARVO_LOGD("device supports %s: %d", FP16_EXTENSION, supportsFp16_ ? 1 : 0);
    LogChosenDevice(choice, supportsFp16_);

    cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    context_ = CreateOpencl<decltype(&::clCreateContext)>(
        "clCreateContext", &err, properties, 1U, &device_, nullptr, nullptr);
    if (err != CL_SUCCESS) {
        TARVO_REASON("no OpenCL context on platform %s: clCreateContext failed with %s (%d)",
            choice.platformName.c_str(), TARVO_CL_STATUS(err));
    }
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, err == CL_SUCCESS);

    commandQueue_ = CreateOpencl<decltype(&::clCreateCommandQueue)>("clCreateCommandQueue", &err, context_, device_,
        static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));
    if (err != CL_SUCCESS) {
        TARVO_REASON("no OpenCL command queue with profiling on platform %s: clCreateCommandQueue failed with %s (%d)",
            choice.platformName.c_str(), TARVO_CL_STATUS(err));
    }
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, err == CL_SUCCESS);
}

OpenclContextMngr::~OpenclContextMngr()
{
    ReleaseAtExit();
}

void OpenclContextMngr::ReleaseAtExit()
{
    // Whichever of the guard and the destructor comes first releases; the
    // other finds null handles.
    (void)ReleaseSource();
    context_ = nullptr;
    commandQueue_ = nullptr;
    device_ = nullptr;
}

void OpenclContextMngr::ArmExitRelease() noexcept
{
    static thread_local ExitRelease guard;
    (void)guard;
}

const OpenclQueries& LoaderOpenclQueries()
{
    static const OpenclQueries QUERIES = {&LoaderGetPlatformIDs, &LoaderGetPlatformInfo, &LoaderGetDeviceIDs,
        &LoaderGetDeviceInfo, &LoaderReleaseDevice};
    return QUERIES;
}

void ReadOpenclDeviceSettingsFromParameters(OpenclDeviceRequest& request)
{
    try {
        request.platform = ReadParameter(OPENCL_PLATFORM_PARAMETER);
        request.platformSetting = OPENCL_PLATFORM_PARAMETER;
        request.deviceIndex = ReadParameter(OPENCL_DEVICE_INDEX_PARAMETER);
        request.deviceIndexSetting = OPENCL_DEVICE_INDEX_PARAMETER;
    } catch (...) {
        // No memory for the values: the default choice.
        request.platform.clear();
        request.deviceIndex.clear();
    }
}

void ReadOpenclDeviceSettings(OpenclDeviceRequest& request)
{
#ifdef __OHOS__
    ReadOpenclDeviceSettingsFromParameters(request);
#else
    try {
        ReadOpenclDeviceSettingsFromEnvironment(request);
    } catch (...) {
        request.platform.clear();
        request.deviceIndex.clear();
    }
#endif
}

OpenclContextMngr& OpenclContextMngr::GetInstance()
{
    // A constructor that stopped early still counts as done, so a failed setup is not tried again
    // within the process.
    static OpenclContextMngr instance;
    return instance;
}

cl_context OpenclContextMngr::GetContext()
{
    return context_;
}

cl_device_id OpenclContextMngr::GetDevice()
{
    return device_;
}

cl_command_queue OpenclContextMngr::GetCommandQueue()
{
    return commandQueue_;
}

std::pair<uint32_t, uint32_t> OpenclContextMngr::GetMaxImageShape()
{
    // Stays (0, 0) when construction stopped before the size queries.
    return maxImageShape_;
}

bool OpenclContextMngr::SupportsFp16()
{
    return supportsFp16_;
}

// Leaves the members set; the destructor clears them right after its call. A second call would
// release the same handles again, so it must run once.
uint32_t OpenclContextMngr::ReleaseSource()
{
    // Statuses are not examined: this runs only at exit.
    if (commandQueue_ != nullptr) {
        (void)CallOpencl<decltype(&::clReleaseCommandQueue)>("clReleaseCommandQueue", commandQueue_);
    }
    if (device_ != nullptr) {
        (void)CallOpencl<decltype(&::clReleaseDevice)>("clReleaseDevice", device_);
    }
    if (context_ != nullptr) {
        (void)CallOpencl<decltype(&::clReleaseContext)>("clReleaseContext", context_);
    }
    return vexa::SUCCESS;
}

} // namespace tarvo
