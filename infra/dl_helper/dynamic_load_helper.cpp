/*
 * Loads a shared library, looks up its symbols and lets go of it again, with Init, GetSymbol and
 * Deinit taking the same mutex. GetSymbol returns null until Init has succeeded, and a second Init
 * is refused until Deinit has cleared the handle. Handle writes are atomic so that IsValid can
 * read it without the mutex.
 */
#include "infra/dl_helper/dynamic_load_helper.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>

#include "bounds_safe.h"
#include "infra/log/vexa_log.h"

namespace vexa {
namespace {

constexpr size_t PATH_BUFFER_SIZE = 4096;

// dlerror clears the pending error as it returns it, so the result is kept in a variable; a second
// call would give null.
const char* LastDlError()
{
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

} // namespace

DynamicLoadHelper::DynamicLoadHelper() : closeOnDeinit_(true), handle_(nullptr) {}

DynamicLoadHelper::~DynamicLoadHelper()
{
    __atomic_store_n(&handle_, nullptr, __ATOMIC_RELEASE);
}

bool DynamicLoadHelper::Init(const std::string& path, bool closeOnDeinit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ != nullptr) {
        INFRA_LOGE("alread loaded.");
        return false;
    }
    if (path.empty()) {
        INFRA_LOGE("empty path");
        return false;
    }
    char buffer[PATH_BUFFER_SIZE];
    memset(buffer, 0, sizeof(buffer));
    if (path.find('/') != std::string::npos && path.find('\\') != std::string::npos) {
        if (realpath(path.c_str(), buffer) == nullptr) {
            INFRA_LOGE("invalid file");
            return false;
        }
    } else if (strcpy_s(buffer, sizeof(buffer), path.c_str()) != 0) {
        INFRA_LOGE("invalid file");
        return false;
    }
    // RTLD_NOW resolves undefined symbols during the load, so a missing one fails here and not at
    // a later call.
    void* handle = dlopen(buffer, RTLD_NOW);
    if (handle == nullptr) {
        INFRA_LOGE("load lib failed,errmsg [%s]", LastDlError());
        return false;
    }
    __atomic_store_n(&handle_, handle, __ATOMIC_RELEASE);
    closeOnDeinit_ = closeOnDeinit;
    // Addresses cached from an earlier library must never be handed out again.
    symbols_.clear();
    return true;
}

void DynamicLoadHelper::Deinit()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr) {
        return;
    }
    // With closeOnDeinit_ false the library stays loaded although the helper forgets it. After a
    // close, addresses obtained from GetSymbol may no longer be valid.
    if (closeOnDeinit_ && dlclose(handle_) != 0) {
        INFRA_LOGE("dlclose failed.");
    }
    // Reached even when dlclose fails, so Init can be called again.
    __atomic_store_n(&handle_, nullptr, __ATOMIC_RELEASE);
    symbols_.clear();
}

bool DynamicLoadHelper::IsValid()
{
    // Lock-free on purpose; may race with Init/Deinit as documented.
    return __atomic_load_n(&handle_, __ATOMIC_ACQUIRE) != nullptr;
}

void* DynamicLoadHelper::GetSymbol(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr) {
        INFRA_LOGE("file not loaded.");
        return nullptr;
    }
    auto cached = symbols_.find(name);
    if (cached != symbols_.end()) {
        return cached->second;
    }
    dlerror(); // clear a stale error so the message names this lookup
    void* address = dlsym(handle_, name.c_str());
    if (address == nullptr) {
        INFRA_LOGE("dlsym failed,errmsg [%s]", LastDlError());
    }
    try {
        // A null result is cached too, so asking again for a missing name returns null without
        // another dlsym call or log line.
        symbols_.emplace(name, address);
    } catch (...) {
        // Not cached: the next call asks the loader again.
    }
    return address;
}

} // namespace vexa
