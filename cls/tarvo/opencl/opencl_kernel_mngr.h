// Kernel objects by kernel name, from programs built once per process out of
// the embedded OpenCL C texts; plus the few kernel operations executors need.
#ifndef TARVO_OPENCL_KERNEL_MNGR_H
#define TARVO_OPENCL_KERNEL_MNGR_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cls/tarvo/opencl/opencl_program_cache.h"
#include "cls/tarvo/opencl/opencl_wrapper.h"

namespace tarvo {

// Program name -> OpenCL C text (no terminating NUL).
extern const std::map<std::string, std::vector<char>> g_opencl_program_map;
// Kernel name -> name of the program that defines it.
extern const std::map<std::string, std::string> OP_TYPE_ADAPTER;

class OpenclKernelMngr {
public:
    static OpenclKernelMngr& GetInstance();

    // A new kernel object, owned by the caller (release with ReleaseKernel).
    uint32_t GetKernel(const std::string& kernelName, cl_kernel& kernel);
    // Only for GetKernel, which holds the lock.
    uint32_t BuildProgram(const std::string& programName, cl_program& program);
    uint32_t SetKernelArg(cl_kernel& kernel, unsigned int index, size_t size, void* value);
    // 2-D launch over globalWorkSize[0] x globalWorkSize[1]; returns when it has
    // finished, and fails when it did not complete.
    uint32_t RunKernel(cl_kernel& kernel, size_t* globalWorkSize, cl_event* event);
    // The same launch, only enqueued: the in-order queue runs it after
    // everything enqueued before it, and the caller waits later (a blocking
    // read, or WaitForEvent).
    uint32_t EnqueueKernel(cl_kernel& kernel, size_t* globalWorkSize, cl_event* event);
    // Returns when the command of `event` has finished (on the in-order
    // queue, so has everything enqueued before it); fails, naming the
    // driver's error, when the wait does.
    uint32_t WaitForEvent(cl_event event);
    // CL_EVENT_COMMAND_EXECUTION_STATUS of `event`: CL_COMPLETE, a state
    // before it (positive), or the negative error the command failed with.
    uint32_t GetEventExecutionStatus(cl_event event, cl_int& status);
    void ReleaseKernel(cl_kernel& kernel);
    uint32_t GetEventProfilingInfo(cl_event event, unsigned long& start, unsigned long& end);

    OpenclKernelMngr(const OpenclKernelMngr&) = delete;
    OpenclKernelMngr& operator=(const OpenclKernelMngr&) = delete;

private:
    OpenclKernelMngr();
    ~OpenclKernelMngr() = default;

    // A program of ours as the persistent cache knows it.
    struct CachedProgram {
        ProgramKey key;
        std::vector<std::string> kernels; // what a loaded binary must define
        uint64_t checksum = 0;         // of the binary the entry holds
        bool storeAfterLaunch = false; // stored once more after its first launch
    };

    // The cache's record of the program, null when the cache is off.
    CachedProgram* CacheEntryFor(const std::string& programName, const std::vector<char>& source,
        const char* options);
    void StoreBuilt(CachedProgram* cached, const std::string& programName, cl_program program);
    void MarkForStoreAfterLaunch(CachedProgram& cached);
    // `completed`: the launch of `event` is known to have finished; otherwise
    // it is waited for first, and only when the kernel is watched.
    void StoreAfterFirstLaunch(cl_kernel kernel, cl_event event, bool completed);

    // Built programs live until exit and are never released.
    std::map<std::string, cl_program> programCache_;
    std::mutex mutex_;
    // The rest is used only with the persistent cache on.
    OpenclProgramCache diskCache_;
    std::map<std::string, CachedProgram> cachedPrograms_;
    std::map<cl_kernel, std::string> launchWatch_; // kernels of programs still to be stored after a launch
    std::atomic<unsigned> pendingStores_{0};
};

} // namespace tarvo

#endif // TARVO_OPENCL_KERNEL_MNGR_H
