// Whether a library file is mapped in this process right now, asked without
// loading it.
#ifndef TESTS_INFRA_DL_HELPER_LOADED_IN_PROCESS_H
#define TESTS_INFRA_DL_HELPER_LOADED_IN_PROCESS_H

#include <dlfcn.h>

#include <string>

namespace tarvo_test {

inline bool IsLoadedInProcess(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle); // the reference this query took
    return true;
}

} // namespace tarvo_test

#endif // TESTS_INFRA_DL_HELPER_LOADED_IN_PROCESS_H
