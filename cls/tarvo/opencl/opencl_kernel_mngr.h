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
    // 2-D launch over globalWorkSize[0] x globalWorkSize[1]; returns when it has finished.
    uint32_t RunKernel(cl_kernel& kernel, size_t* globalWorkSize, cl_event* event);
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
    void StoreAfterFirstLaunch(cl_kernel kernel);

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
