/*
 * Loads the plug-in library and collects one service object of each kind from it. OpenPlugin
 * checks the file, loads it and records the handle; the first LoadServices then looks up the six
 * exported functions and hands them to the second, which calls them and picks the entries filed
 * under the plug-in's key. Each step stops at the first failure with a text in `error`, and the
 * caller's library or services are written only on success.
 */
#include "tools/common/plugin_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "infra/common/regular_file.h"

namespace tarvo_tools {

namespace {

template <typename Fn>
bool Resolve(const PluginLibrary& library, const char* name, Fn& fn, std::string& error)
{
    fn = library.Export<Fn>(name);
    if (fn == nullptr) {
        error = library.path + " is not the TARVO plug-in: it has no export " + name;
        return false;
    }
    return true;
}

// A missing key and a null service object are treated alike. `name` serves only the error text.
template <typename Service>
bool Pick(const std::map<std::string, Service>& filled, const char* name, Service& out, std::string& error)
{
    const auto it = filled.find(zu::TAR_VO);
    if (it == filled.end() || !it->second) {
        error = std::string(name) + " filed no service object under \"TARVO\"";
        return false;
    }
    out = it->second;
    return true;
}

} // namespace

// With glibc a null handle means the default search scope, so dlsym could return a symbol from the
// program itself; an unopened library must give null instead.
void* PluginLibrary::Symbol(const char* name) const
{
    return handle == nullptr ? nullptr : dlsym(handle, name);
}

bool OpenPlugin(const std::string& path, PluginLibrary& library, std::string& error)
{
    // dlopen itself would wait for ever on a FIFO.
    const char* reason = nullptr;
    const int fd = vexa::OpenWithoutBlocking(path.c_str(), O_RDONLY, 0, vexa::OpenedFileKind::REGULAR, reason);
    if (fd < 0) {
        // A null `reason` means the failure is described by errno, which has to be read before
        // another call changes it.
        error = reason != nullptr ? reason : std::strerror(errno);
        return false;
    }
    (void)close(fd);
    // dlopen looks a name without a slash up in the library search path:
    // load the file just checked instead.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = reason != nullptr ? reason : "unknown reason";
        return false;
    }
    library.handle = handle;
    // Keeps the path as the caller gave it, without the added "./", for use in messages.
    library.path = path;
    return true;
}

ServicesResult LoadServices(const PluginLibrary& library, PluginServices& services, std::string& error)
{
    ServiceExports exports;
    // The chain stops at the first missing export, so `error` names that one.
    if (!Resolve(library, "GetOpsKernelInfoStores", exports.stores, error) ||
        !Resolve(library, "GetGraphOptimizerObjs", exports.optimizers, error) ||
        !Resolve(library, "GetGraphCompilerObjs", exports.compilers, error) ||
        !Resolve(library, "GetCompiledTargetSaverObjs", exports.savers, error) ||
        !Resolve(library, "GetCompatibleHelperObjs", exports.helpers, error) ||
        !Resolve(library, "GetGraphExecutorFactoryObjs", exports.factories, error)) {
        return ServicesResult::MISSING_EXPORT;
    }
    return LoadServices(exports, services, error);
}

ServicesResult LoadServices(const ServiceExports& exports, PluginServices& services, std::string& error)
{
    zu::OpsKernelInfoStoreMap stores;
    zu::GraphOptimizerMap optimizers;
    zu::GraphCompilerMap compilers;
    zu::CompiledTargetSaverMap savers;
    zu::CompatibleHelperMap helpers;
    zu::GraphExecutorFactoryMap factories;
    // The pointers are called unchecked: a caller that builds ServiceExports itself must set all
    // six.
    exports.stores(stores);
    exports.optimizers(optimizers);
    exports.compilers(compilers);
    exports.savers(savers);
    exports.helpers(helpers);
    exports.factories(factories);
    // Filled locally first, so a failure halfway leaves `services` untouched.
    PluginServices picked;
    const auto optimizerList = optimizers.find(zu::TAR_VO);
    // Optimizers are filed as a list per key, which Pick cannot handle; only the first entry is
    // used, and an empty list counts as nothing filed.
    if (optimizerList == optimizers.end() || optimizerList->second.empty() || !optimizerList->second[0]) {
        error = "GetGraphOptimizerObjs filed no service object under \"TARVO\"";
        return ServicesResult::NOT_FILED;
    }
    picked.optimizer = optimizerList->second[0];
    if (!Pick(stores, "GetOpsKernelInfoStores", picked.store, error) ||
        !Pick(compilers, "GetGraphCompilerObjs", picked.compiler, error) ||
        !Pick(savers, "GetCompiledTargetSaverObjs", picked.saver, error) ||
        !Pick(helpers, "GetCompatibleHelperObjs", picked.helper, error) ||
        !Pick(factories, "GetGraphExecutorFactoryObjs", picked.factory, error)) {
        return ServicesResult::NOT_FILED;
    }
    services = std::move(picked);
    return ServicesResult::LOADED;
}

} // namespace tarvo_tools
