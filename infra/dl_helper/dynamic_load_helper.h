// Opens one shared library, resolves its symbols by name with a cache, and
// closes it on request. One mutex per helper serialises all three.
#ifndef VEXA_DYNAMIC_LOAD_HELPER_H
#define VEXA_DYNAMIC_LOAD_HELPER_H

#include <map>
#include <mutex>
#include <string>

#include "infra/log/ai_log.h"

namespace vexa {

class VEXA_API DynamicLoadHelper {
public:
    DynamicLoadHelper();
    // Does not close the library: call Deinit first if it should be closed.
    ~DynamicLoadHelper();

    DynamicLoadHelper(const DynamicLoadHelper&) = delete;
    DynamicLoadHelper& operator=(const DynamicLoadHelper&) = delete;

    bool Init(const std::string& path, bool closeOnDeinit);
    void Deinit();
    bool IsValid();
    void* GetSymbol(const std::string& name);

private:
    bool closeOnDeinit_;
    void* handle_;
    std::mutex mutex_;
    std::map<std::string, void*> symbols_;
};

} // namespace vexa

#endif // VEXA_DYNAMIC_LOAD_HELPER_H
