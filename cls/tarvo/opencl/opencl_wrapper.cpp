#include "cls/tarvo/opencl/opencl_wrapper.h"

#include <stdlib.h>
#include <sys/stat.h>


namespace tarvo {
namespace {

std::atomic<FirstDriverCallHook> g_firstDriverCallHook{nullptr};

} // namespace

void SetFirstDriverCallHook(FirstDriverCallHook hook) noexcept
{
    g_firstDriverCallHook.store(hook, std::memory_order_release);
}

FirstDriverCallHook GetFirstDriverCallHook() noexcept
{
    return g_firstDriverCallHook.load(std::memory_order_acquire);
}

std::vector<std::string> GetOpenclLibraryCandidates()
{
    // secure_getenv returns null in a process running with raised privileges, such as a setuid
    // one, so the override is ignored there and the built-in paths apply.
    const char* overridePath = secure_getenv(OPENCL_LIBRARY_ENV);
    if (overridePath != nullptr && overridePath[0] != '\0') {
        return {std::string(overridePath)};
    }
    return std::vector<std::string>(g_opencl_lib_paths, g_opencl_lib_paths + g_opencl_lib_path_count);
}

size_t OpenFirstExistingLibrary(const std::vector<std::string>& candidates, vexa::DynamicLoadHelper& helper)
{
    for (size_t i = 0; i < candidates.size(); ++i) {
        struct stat status = {};
        // stat follows symbolic links, so a link to a regular file counts as regular. Any stat
        // failure, a denied directory included, is treated like a missing file and the walk goes
        // on.
        if (stat(candidates[i].c_str(), &status) == 0) {
            // The first existing path decides, even when it cannot be opened.
            // Only a regular file reaches the loader: opening a FIFO would
            // wait for a writer for ever.
            if (S_ISREG(status.st_mode)) {
                (void)helper.Init(candidates[i], true);
            } else {
                TARVO_LOGE("load lib failed,errmsg [%s: not a regular file]", candidates[i].c_str());
            }
            // The index says which path was chosen, not that it was opened: if only the second and
            // third of three candidates exist, the result is 1 even when loading the second fails.
            return i;
        }
    }
    return candidates.size();
}

// Swallows exceptions because one leaving here would pass through GetInstance into whichever
// caller came first, and the static would be constructed again on the next call.
OpenclWrapper::OpenclWrapper()
{
    try {
        (void)OpenFirstExistingLibrary(GetOpenclLibraryCandidates(), loadHelper_);
    } catch (...) {
        // Out of memory while listing the candidates: no library is open.
    }
}

OpenclWrapper::~OpenclWrapper()
{
    loadHelper_.Deinit();
}

OpenclWrapper& OpenclWrapper::GetInstance()
{
    // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
    // construction and share its result.
    static OpenclWrapper instance;
    return instance;
}

// Asks the helper on each call and stores nothing itself; GetOpenclFunction keeps the found
// addresses in RememberedOpenclSymbols.
void* OpenclWrapper::GetSymbol(const std::string& name)
{
    return loadHelper_.GetSymbol(name);
}

// Takes a plain pointer, not a std::string, since GetOpenclFunction may come here right after a
// failed allocation.
void LogMissingOpenclEntryPoint(const char* name)
{
    TARVO_LOGE("OpenCL entry point %s not found, call failed with %s", name,
        OpenclErrorName(OPENCL_MISSING_ENTRY_POINT));
}

} // namespace tarvo
