#include "cls/tarvo/opencl/opencl_context_mngr.h"

#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

namespace tarvo {
namespace {

constexpr const char* DEVICE_TYPE_ENV = "TARVO_OPENCL_DEVICE_TYPE";
constexpr const char* FP16_EXTENSION = "cl_khr_fp16";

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
        if (static_cast<size_t>(wordEnd - cursor) == nameLength && strncmp(cursor, name, nameLength) == 0) {
            return true;
        }
        cursor = wordEnd;
    }
    return false;
}

OpenclContextMngr::OpenclContextMngr()
{
    // The wrapper must be complete first so that it is destroyed after us and
    // our releases still reach the driver.
    (void)OpenclWrapper::GetInstance();

    cl_device_type deviceType = CL_DEVICE_TYPE_GPU;
    const char* deviceTypeName = secure_getenv(DEVICE_TYPE_ENV);
    if (!ParseOpenclDeviceType(deviceTypeName, deviceType)) {
        TARVO_LOGW("unknown %s value %s, using gpu", DEVICE_TYPE_ENV, deviceTypeName);
    }

    // From here on every thread makes its exit guard right after its first
    // driver call, this one's included.
    SetFirstDriverCallHook(&OpenclContextMngr::ArmExitRelease);
    cl_platform_id platform = nullptr;
    cl_int err = CallOpencl<decltype(&::clGetPlatformIDs)>("clGetPlatformIDs", 1U, &platform, nullptr);
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, err == CL_SUCCESS);

    err = CallOpencl<decltype(&::clGetDeviceIDs)>("clGetDeviceIDs", platform, deviceType, 1U, &device_, nullptr);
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

    cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    context_ = CreateOpencl<decltype(&::clCreateContext)>(
        "clCreateContext", &err, properties, 1U, &device_, nullptr, nullptr);
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, err == CL_SUCCESS);

    commandQueue_ = CreateOpencl<decltype(&::clCreateCommandQueue)>("clCreateCommandQueue", &err, context_, device_,
        static_cast<cl_command_queue_properties>(CL_QUEUE_PROFILING_ENABLE));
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

OpenclContextMngr& OpenclContextMngr::GetInstance()
{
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
    return maxImageShape_;
}

bool OpenclContextMngr::SupportsFp16()
{
    return supportsFp16_;
}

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
