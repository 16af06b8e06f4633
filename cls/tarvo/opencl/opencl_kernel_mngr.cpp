/*
 * Hands out kernel objects by name and launches them. GetKernel maps the kernel name to its
 * program, takes that program from the in-process cache or has BuildProgram load it from the disk
 * cache or compile the embedded text, and creates a fresh kernel from it. Callers then set the
 * arguments, call RunKernel or EnqueueKernel, and finally ReleaseKernel. With the disk cache on,
 * the first launch of a watched kernel stores its program's binary a second time. One mutex guards
 * the maps, while the atomic pendingStores_ lets launches and releases skip that lock when no such
 * store is due.
 */
#include "cls/tarvo/opencl/opencl_kernel_mngr.h"

#include <iterator>
#include <memory>
#include <new>
#include <type_traits>

#include "bounds_safe.h"
#include "cls/tarvo/opencl/opencl_context_mngr.h"
#include "cls/tarvo/opencl/opencl_errors.h"
#include "cls/tarvo/opencl/opencl_program_texts.h"
#include "cls/tarvo/util/reason.h"

namespace tarvo {
namespace {

// GetEventProfilingInfo lets the driver write sizeof(cl_ulong) bytes into an unsigned long. Where
// long has 32 bits that would overrun the variable, so such a build stops here.
static_assert(sizeof(unsigned long) == sizeof(cl_ulong), "profiling time stamps are 64-bit");

std::map<std::string, std::vector<char>> LoadProgramMap()
{
    std::map<std::string, std::vector<char>> programs;
    try {
        for (const OpenclProgramText& program : OPENCL_PROGRAM_TEXTS) {
            // The end of the text comes from its size, not from a terminator. If a name occurred
            // twice, emplace would keep the first text.
            programs.emplace(program.name, std::vector<char>(program.text, program.text + program.size));
        }
    } catch (...) {
        // Out of memory during load: the programs missing here fail to build later.
    }
    return programs;
}

// Several kernels may share a program: "Bilinear" and "BilinearAlignCorners" both lead to
// "upsample", which is then built once for both. A new kernel needs an entry here whose value
// matches a name in the program texts, or GetKernel cannot find it.
std::map<std::string, std::string> LoadOpTypeAdapter()
{
    std::map<std::string, std::string> adapter;
    try {
        adapter = {
            {"Bilinear", "upsample"},
            {"BilinearAlignCorners", "upsample"},
            {"BilinearAlignCornersFloat", "upsample"},
            {"NCHWBufferToImage", "buffer2image"},
            {"ImageToNCHWBuffer", "image2buffer"},
        };
    } catch (...) {
        // As above: the kernels missing here are reported as unknown.
    }
    return adapter;
}

// Owns a program until its build succeeds: a failed build is never cached, so
// nothing else would release it.
class FailedBuildRelease {
public:
    // Keeps a reference to the caller's variable, so the destructor also resets that variable to
    // null and no released handle stays behind in it.
    explicit FailedBuildRelease(cl_program& program) : program_(program) {}
    ~FailedBuildRelease()
    {
        if (!kept_ && program_ != nullptr) {
            (void)CallOpencl<decltype(&::clReleaseProgram)>("clReleaseProgram", program_);
            program_ = nullptr;
        }
    }
    FailedBuildRelease(const FailedBuildRelease&) = delete;
    FailedBuildRelease& operator=(const FailedBuildRelease&) = delete;

    // To be called once the build has succeeded; from then on the program belongs to the caller.
    void Keep() { kept_ = true; }

private:
    cl_program& program_;
    bool kept_ = false;
};

} // namespace

// Same translation unit and this order: the adapter is filled right after the programs.
const std::map<std::string, std::vector<char>> g_opencl_program_map = LoadProgramMap();
const std::map<std::string, std::string> OP_TYPE_ADAPTER = LoadOpTypeAdapter();

OpenclKernelMngr::OpenclKernelMngr()
{
    // Executors release their kernels through us; the context and the driver
    // behind it must outlive this manager.
    (void)OpenclContextMngr::GetInstance();
}

OpenclKernelMngr& OpenclKernelMngr::GetInstance()
{
    // Built in static storage and never destructed: op executors the host
    // keeps until exit release their kernels after every static destructor
    // of this library has run.
    static OpenclKernelMngr* const instance = [] {
        // Raw storage has no destructor to run at exit, unlike a static object of the class
        // itself. The initializer of the local static runs once, even when several threads make
        // the first call together.
        static std::aligned_storage_t<sizeof(OpenclKernelMngr), alignof(OpenclKernelMngr)> storage;
        return new (&storage) OpenclKernelMngr();
    }();
    return *instance;
}

uint32_t OpenclKernelMngr::GetKernel(const std::string& kernelName, cl_kernel& kernel)
{
    // Held through the whole build, so two threads asking for the same program do not both compile
    // it; the second waits and finds it cached.
    std::lock_guard<std::mutex> lock(mutex_);
    auto opAdapter = OP_TYPE_ADAPTER.find(kernelName);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, opAdapter != OP_TYPE_ADAPTER.end());

    const std::string& programName = opAdapter->second;
    cl_program program = nullptr;
    auto cached = programCache_.find(programName);
    if (cached != programCache_.end()) {
        program = cached->second;
    } else {
        // A failed build leaves nothing in programCache_, so a later request tries again.
        if (BuildProgram(programName, program) != vexa::SUCCESS) {
            return vexa::FAILURE;
        }
        try {
            programCache_.emplace(programName, program);
        } catch (...) {
            // Not cached: the next request builds it again.
        }
    }

    cl_int ret = 0;
    // Each call creates a separate kernel object, even for the same name. Arguments belong to the
    // kernel object, so executors do not overwrite each other's.
    kernel = CreateOpencl<decltype(&::clCreateKernel)>("clCreateKernel", &ret, program, kernelName.c_str());
    TARVO_CHECK_TRUE_BECAUSE(AI_LOG_ERROR, ret == CL_SUCCESS,
        "kernel %s of program %s not created: clCreateKernel failed with %s (%d)", kernelName.c_str(),
        programName.c_str(), TARVO_CL_STATUS(ret));
    // With the disk cache off there is no entry and nothing is watched. The same holds once the
    // program has had its store after a launch.
    auto cachedEntry = cachedPrograms_.find(programName);
    if (cachedEntry != cachedPrograms_.end() && cachedEntry->second.storeAfterLaunch) {
        try {
            // Several kernels of one program can be watched at once, and whichever launches first
            // triggers the store.
            launchWatch_[kernel] = programName;
        } catch (...) {
            // Not watched: the entry keeps the binary stored after the build.
        }
    }
    return vexa::SUCCESS;
}

uint32_t OpenclKernelMngr::BuildProgram(const std::string& programName, cl_program& program)
{
    OpenclContextMngr& contextMngr = OpenclContextMngr::GetInstance();
    cl_context context = contextMngr.GetContext();
    auto clfile = g_opencl_program_map.find(programName);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, clfile != g_opencl_program_map.end());
    // Devices without cl_khr_fp16 compute through float.
    const char* options = contextMngr.SupportsFp16() ? nullptr : OPENCL_HALF_FALLBACK_OPTION;
    CachedProgram* cached = CacheEntryFor(programName, clfile->second, options);
    // A null entry, from a disabled cache or a lack of memory, skips the load. A failed load is no
    // error either: control falls through to compiling the source.
    if (cached != nullptr &&
        diskCache_.Load(cached->key, options, program, cached->checksum, cached->kernels) == vexa::SUCCESS) {
        MarkForStoreAfterLaunch(*cached);
        return vexa::SUCCESS;
    }

    // The driver gets the exact length, and a NUL behind it all the same.
    const std::vector<char>& source = clfile->second;
    size_t length = source.size();
    // The extra, zeroed byte is the terminator: a source of 100 bytes gets 101, and an empty one
    // still becomes a valid empty string.
    std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]());
    if (text == nullptr) {
        TARVO_LOGE("no memory for the source of program %s", programName.c_str());
        return vexa::FAILURE;
    }
    // Skipped for an empty source, because data() of an empty vector may be null.
    if (length > 0 && memcpy_s(text.get(), length + 1, source.data(), length) != 0) {
        TARVO_LOGE("copy of the source of program %s failed", programName.c_str());
        return vexa::FAILURE;
    }
    const char* strings[] = {text.get()};

    cl_int ret = 0;
    program = CreateOpencl<decltype(&::clCreateProgramWithSource)>(
        "clCreateProgramWithSource", &ret, context, 1U, strings, &length);
    TARVO_CHECK_TRUE_BECAUSE(AI_LOG_ERROR, ret == CL_SUCCESS,
        "program %s not built: clCreateProgramWithSource failed with %s (%d)%s", programName.c_str(),
        TARVO_CL_STATUS(ret),
        context == nullptr ? "; there is no OpenCL context (no device found, or the driver refused the context)" : "");
    // From here every return before Keep() releases the program. The release waits until the end
    // of the scope, so the build log can still be read from the program below.
    FailedBuildRelease release(program);

    cl_device_id device = contextMngr.GetDevice();
    // Without a callback the call blocks until the build is done, so its status is the final
    // result.
    ret = CallOpencl<decltype(&::clBuildProgram)>("clBuildProgram", program, 1U, &device, options, nullptr, nullptr);
    if (ret == CL_SUCCESS) {
        release.Keep();
        StoreBuilt(cached, programName, program);
        return vexa::SUCCESS;
    }
    // Recorded now because the log queries below overwrite ret.
    TARVO_REASON("program %s not built: clBuildProgram failed with %s (%d)", programName.c_str(), TARVO_CL_STATUS(ret));

    size_t logSize = 0;
    // The first query asks only for the size of the log, the second fetches the text. The buffer
    // is one byte larger and zeroed, so the log ends in a NUL whatever the driver writes.
    ret = CallOpencl<decltype(&::clGetProgramBuildInfo)>(
        "clGetProgramBuildInfo", program, device, static_cast<cl_program_build_info>(CL_PROGRAM_BUILD_LOG),
        static_cast<size_t>(0), nullptr, &logSize);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    std::unique_ptr<char[]> buildLog(new (std::nothrow) char[logSize + 1]());
    if (buildLog == nullptr) {
        TARVO_LOGE("no memory for the build log of program %s", programName.c_str());
        return vexa::FAILURE;
    }
    ret = CallOpencl<decltype(&::clGetProgramBuildInfo)>("clGetProgramBuildInfo", program, device,
        static_cast<cl_program_build_info>(CL_PROGRAM_BUILD_LOG), logSize + 1, buildLog.get(), nullptr);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    TARVO_LOGE("build log %s", buildLog.get());
    return vexa::FAILURE;
}

// The returned pointer refers into cachedPrograms_. Map nodes do not move when others are
// inserted, so it stays valid while BuildProgram uses it.
OpenclKernelMngr::CachedProgram* OpenclKernelMngr::CacheEntryFor(const std::string& programName,
    const std::vector<char>& source, const char* options)
{
    if (!diskCache_.Enabled()) {
        return nullptr;
    }
    try {
        CachedProgram& cached = cachedPrograms_[programName];
        cached.key = diskCache_.Key(programName, std::string(source.begin(), source.end()), options);
        // An earlier attempt that failed may have left names in the entry; without this they would
        // be listed twice.
        cached.kernels.clear();
        // Reads the adapter backwards: for "upsample" it collects Bilinear, BilinearAlignCorners
        // and BilinearAlignCornersFloat.
        for (const auto& adapter : OP_TYPE_ADAPTER) {
            if (adapter.second == programName) {
                cached.kernels.push_back(adapter.first);
            }
        }
        return &cached;
    } catch (...) {
        return nullptr; // no memory for the key: built from source, not stored
    }
}

void OpenclKernelMngr::StoreBuilt(CachedProgram* cached, const std::string& programName, cl_program program)
{
    if (cached == nullptr) {
        return;
    }
    // The failed load was given this same field, so whatever it may have left there is dropped
    // before storing.
    cached->checksum = 0;
    if (diskCache_.Store(cached->key, program, cached->checksum)) {
        TARVO_LOGI("program %s: built from source and stored in the program cache", programName.c_str());
    }
    // Marked even if the store above failed, so the first launch brings another attempt.
    MarkForStoreAfterLaunch(*cached);
}

// Runs under the lock GetKernel holds. The flag belongs to one program, while the counter tells
// the launch paths, without a lock, that some program is waiting: with two programs marked it is
// 2, and the first launch of one brings it to 1.
void OpenclKernelMngr::MarkForStoreAfterLaunch(CachedProgram& cached)
{
    // Some drivers compile each kernel again for its first launch shape and
    // keep that in the program's binary: storing once more after the first
    // launch makes the next process's first launch fast too.
    cached.storeAfterLaunch = true;
    (void)pendingStores_.fetch_add(1, std::memory_order_release);
}

void OpenclKernelMngr::StoreAfterFirstLaunch(cl_kernel kernel, cl_event event, bool completed)
{
    if (!completed) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An unwatched kernel leaves here without waiting, so its enqueue stays asynchronous.
            if (launchWatch_.find(kernel) == launchWatch_.end()) {
                return;
            }
        }
        // What the driver keeps in the binary after a launch is there only
        // once the launch has run; waited for outside the lock.
        if (WaitForEvent(event) != vexa::SUCCESS) {
            return;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up again because the lock was given up during the wait, and another thread may have
    // stored the program or released the kernel meanwhile.
    auto launched = launchWatch_.find(kernel);
    if (launched == launchWatch_.end()) {
        return;
    }
    // A copy, since the loop below erases the very entry this name comes from.
    const std::string programName = launched->second;
    // Drops all kernels of this program, as one store covers them; kernels of other programs stay
    // watched. Going on from the iterator erase() returns avoids using the erased one.
    for (auto it = launchWatch_.begin(); it != launchWatch_.end();) {
        it = it->second == programName ? launchWatch_.erase(it) : std::next(it);
    }
    auto cached = cachedPrograms_.find(programName);
    auto program = programCache_.find(programName);
    if (cached == cachedPrograms_.end() || !cached->second.storeAfterLaunch || program == programCache_.end()) {
        return;
    }
    // Cleared before storing, so a store that fails is not repeated at each launch.
    cached->second.storeAfterLaunch = false;
    (void)pendingStores_.fetch_sub(1, std::memory_order_release);
    if (diskCache_.Store(cached->second.key, program->second, cached->second.checksum)) {
        TARVO_LOGI("program %s: stored in the program cache again after its first launch", programName.c_str());
    }
}

// `value` points to the argument, so for a memory object it is the address of the handle. The
// driver copies it during the call, and the caller may reuse the variable afterwards. One kernel
// object must not have its arguments set from several threads at once.
uint32_t OpenclKernelMngr::SetKernelArg(cl_kernel& kernel, unsigned int index, size_t size, void* value)
{
    cl_int ret = CallOpencl<decltype(&::clSetKernelArg)>("clSetKernelArg", kernel, index, size, value);
    if (ret != CL_SUCCESS) {
        TARVO_LOGE("SetKernelArg %d failed ret = %d", index, ret);
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

namespace {

// The null offset starts at (0, 0) and the null local size leaves the work-group size to the
// driver. A global size of {64, 32} runs 2048 work items.
cl_int EnqueueLaunch(cl_kernel kernel, size_t* globalWorkSize, cl_event* event)
{
    cl_command_queue queue = OpenclContextMngr::GetInstance().GetCommandQueue();
    return CallOpencl<decltype(&::clEnqueueNDRangeKernel)>("clEnqueueNDRangeKernel", queue, kernel, 2U, nullptr,
        globalWorkSize, nullptr, 0U, nullptr, event);
}

} // namespace

uint32_t OpenclKernelMngr::RunKernel(cl_kernel& kernel, size_t* globalWorkSize, cl_event* event)
{
    const cl_int ret = EnqueueLaunch(kernel, globalWorkSize, event);
    if (ret != CL_SUCCESS) {
        // Waited for even after a failed enqueue: no launch outlives this call.
        (void)CallOpencl<decltype(&::clWaitForEvents)>("clWaitForEvents", 1U, event);
    }
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    // A launch that did not complete, or failed while running, left no output.
    if (WaitForEvent(*event) != vexa::SUCCESS) {
        return vexa::FAILURE;
    }
    // Usually zero, which spares the launch the lock. The event has already been waited for, hence
    // `true`.
    if (pendingStores_.load(std::memory_order_acquire) != 0) {
        StoreAfterFirstLaunch(kernel, *event, true);
    }
    return vexa::SUCCESS;
}

// Success means only that the launch was queued; an error while it runs shows up in WaitForEvent
// or GetEventExecutionStatus. The first launch of a watched kernel does block here until it has
// finished, and the outcome of its store does not change the result.
uint32_t OpenclKernelMngr::EnqueueKernel(cl_kernel& kernel, size_t* globalWorkSize, cl_event* event)
{
    const cl_int ret = EnqueueLaunch(kernel, globalWorkSize, event);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    if (pendingStores_.load(std::memory_order_acquire) != 0) {
        StoreAfterFirstLaunch(kernel, *event, false);
    }
    return vexa::SUCCESS;
}

uint32_t OpenclKernelMngr::WaitForEvent(cl_event event)
{
    // Also reports a command that ran and failed: the wait then returns
    // CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST.
    const cl_int ret = CallOpencl<decltype(&::clWaitForEvents)>("clWaitForEvents", 1U, &event);
    if (ret != CL_SUCCESS) {
        TARVO_LOGE("waiting for the launch failed with %s (%d)", OpenclErrorName(ret), static_cast<int>(ret));
        return vexa::FAILURE;
    }
    return vexa::SUCCESS;
}

uint32_t OpenclKernelMngr::GetEventExecutionStatus(cl_event event, cl_int& status)
{
    // Read into a local first, so the caller's `status` stays untouched when the query fails. The
    // query does not wait for the command.
    cl_int value = CL_QUEUED;
    const cl_int ret = CallOpencl<decltype(&::clGetEventInfo)>("clGetEventInfo", event,
        static_cast<cl_event_info>(CL_EVENT_COMMAND_EXECUTION_STATUS), sizeof(value), &value, nullptr);
    if (ret != CL_SUCCESS) {
        TARVO_LOGE("reading the launch's execution status failed with %s (%d)", OpenclErrorName(ret),
            static_cast<int>(ret));
        return vexa::FAILURE;
    }
    status = value;
    return vexa::SUCCESS;
}

void OpenclKernelMngr::ReleaseKernel(cl_kernel& kernel)
{
    if (pendingStores_.load(std::memory_order_acquire) != 0) {
        // The driver may hand the same handle out again for another kernel.
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before the release: afterwards another thread could receive the same handle
        // from GetKernel, and this would erase its new entry. Erasing a kernel that is not watched
        // does nothing.
        launchWatch_.erase(kernel);
    }
    (void)CallOpencl<decltype(&::clReleaseKernel)>("clReleaseKernel", kernel);
}

// Times are device nanoseconds, so a start of 1000000 and an end of 3500000 mean 2.5 ms. The queue
// must have profiling enabled and the command must have completed, or the driver answers
// CL_PROFILING_INFO_NOT_AVAILABLE.
uint32_t OpenclKernelMngr::GetEventProfilingInfo(cl_event event, unsigned long& start, unsigned long& end)
{
    cl_int ret = CallOpencl<decltype(&::clGetEventProfilingInfo)>("clGetEventProfilingInfo", event,
        static_cast<cl_profiling_info>(CL_PROFILING_COMMAND_START), sizeof(cl_ulong), &start, nullptr);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    // If only this query fails, `start` has already been written, so neither value should be used
    // without checking the result.
    ret = CallOpencl<decltype(&::clGetEventProfilingInfo)>("clGetEventProfilingInfo", event,
        static_cast<cl_profiling_info>(CL_PROFILING_COMMAND_END), sizeof(cl_ulong), &end, nullptr);
    VEXA_CHECK_TRUE(AI_LOG_ERROR, ret == CL_SUCCESS);
    return vexa::SUCCESS;
}

} // namespace tarvo
