// Owns the OpenCL driver library, opened at run time, and hands out its entry
// points by their standard names. Nothing links an OpenCL library.
#ifndef TARVO_OPENCL_WRAPPER_H
#define TARVO_OPENCL_WRAPPER_H

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cls/tarvo/opencl/opencl_errors.h"
#include "cls/tarvo/opencl/opencl_library_paths.h"
#include "infra/dl_helper/dynamic_load_helper.h"
#include "infra/log/vexa_log.h"

namespace tarvo {

// Candidate driver paths, in the order they are tried.
inline constexpr const auto& g_opencl_lib_paths = OPENCL_LIBRARY_PATHS;
inline constexpr size_t g_opencl_lib_path_count = OPENCL_LIBRARY_PATH_COUNT;

class OpenclWrapper {
public:
    static OpenclWrapper& GetInstance();

    // Null when no library is open or the library lacks `name`.
    void* GetSymbol(const std::string& name);

    OpenclWrapper(const OpenclWrapper&) = delete;
    OpenclWrapper& operator=(const OpenclWrapper&) = delete;

private:
    OpenclWrapper();
    ~OpenclWrapper();

    vexa::DynamicLoadHelper loadHelper_;
};

// The paths the wrapper walks: TARVO_OPENCL_LIBRARY alone when it is set and
// not empty, otherwise g_opencl_lib_paths.
std::vector<std::string> GetOpenclLibraryCandidates();

// Opens the first candidate that exists (stat) and tries nothing after it,
// whether or not it opens; one that is not a regular file is not opened.
// Returns the index of that candidate, or candidates.size() when none exists.
size_t OpenFirstExistingLibrary(const std::vector<std::string>& candidates, vexa::DynamicLoadHelper& helper);

// What a call site reports when the driver lacks the entry point it needs.
constexpr cl_int OPENCL_MISSING_ENTRY_POINT = CL_INVALID_OPERATION;

void LogMissingOpenclEntryPoint(const char* name);

// Addresses GetSymbol has returned, kept without allocating: names longer
// than a short string are copied to the heap on the way to GetSymbol, and a
// release that cannot make that copy must still reach the driver. The slots
// are per function type, so a call checks one or two names, without a lock;
// of the entry points we call, at most two share a type (clFinish and
// clReleaseCommandQueue).
template <typename Fn>
class RememberedOpenclSymbols {
public:
    static void Remember(const char* name, void* symbol) noexcept
    {
        for (Slot& slot : slots_) {
            const char* known = slot.name.load(std::memory_order_acquire);
            if (known != nullptr) {
                if (std::strcmp(known, name) == 0) {
                    return;
                }
                continue;
            }
            if (!slot.claimed.exchange(true)) {
                // Callers pass the standard names as literals, which live for the whole process.
                slot.symbol.store(symbol, std::memory_order_relaxed);
                slot.name.store(name, std::memory_order_release);
                return;
            }
        }
    }
    static void* Find(const char* name) noexcept
    {
        for (const Slot& slot : slots_) {
            const char* known = slot.name.load(std::memory_order_acquire);
            if (known != nullptr && std::strcmp(known, name) == 0) {
                return slot.symbol.load(std::memory_order_relaxed);
            }
        }
        return nullptr;
    }

private:
    struct Slot {
        std::atomic<bool> claimed{false};
        std::atomic<const char*> name{nullptr}; // published after `symbol`
        std::atomic<void*> symbol{nullptr};
    };
    static inline Slot slots_[2];
};

// Run once on each thread, right after its first call into the driver, once
// set: the driver has made its per-thread state by then.
using FirstDriverCallHook = void (*)() noexcept;
void SetFirstDriverCallHook(FirstDriverCallHook hook) noexcept;
FirstDriverCallHook GetFirstDriverCallHook() noexcept;

inline void AfterDriverCall() noexcept
{
    static thread_local bool hookRun = false;
    if (!hookRun) {
        const FirstDriverCallHook hook = GetFirstDriverCallHook();
        if (hook != nullptr) {
            hookRun = true;
            hook();
        }
    }
}

// Resolves `name` through the wrapper as the standard function type Fn.
template <typename Fn>
Fn GetOpenclFunction(const char* name)
{
    void* symbol = nullptr;
    try {
        symbol = OpenclWrapper::GetInstance().GetSymbol(name);
        if (symbol != nullptr) {
            RememberedOpenclSymbols<Fn>::Remember(name, symbol);
        }
    } catch (...) {
        // No memory for the name's copy: the address found earlier, if any.
        symbol = RememberedOpenclSymbols<Fn>::Find(name);
    }
    if (symbol == nullptr) {
        LogMissingOpenclEntryPoint(name);
    }
    return reinterpret_cast<Fn>(symbol);
}

// Calls an entry point that returns a status; a missing one is never called
// and yields OPENCL_MISSING_ENTRY_POINT, so the caller's failure path runs.
// Usage: CallOpencl<decltype(&::clFinish)>("clFinish", queue).
template <typename Fn, typename... Args>
cl_int CallOpencl(const char* name, Args&&... args)
{
    Fn function = GetOpenclFunction<Fn>(name);
    if (function == nullptr) {
        return OPENCL_MISSING_ENTRY_POINT;
    }
    const cl_int ret = function(std::forward<Args>(args)...);
    AfterDriverCall();
    return ret;
}

// Calls an entry point that creates an object and reports its status through
// the trailing errcode_ret argument; a missing one yields a null object and
// OPENCL_MISSING_ENTRY_POINT in *errcodeRet.
template <typename Fn, typename... Args>
auto CreateOpencl(const char* name, cl_int* errcodeRet, Args&&... args)
    -> decltype(std::declval<Fn>()(std::forward<Args>(args)..., errcodeRet))
{
    Fn function = GetOpenclFunction<Fn>(name);
    if (function == nullptr) {
        if (errcodeRet != nullptr) {
            *errcodeRet = OPENCL_MISSING_ENTRY_POINT;
        }
        return nullptr;
    }
    auto object = function(std::forward<Args>(args)..., errcodeRet);
    AfterDriverCall();
    return object;
}

} // namespace tarvo

#endif // TARVO_OPENCL_WRAPPER_H
