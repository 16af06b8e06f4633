#include "tools/tarvo_run/plugin.h"

#include <dlfcn.h>
#include <libgen.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>

#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

namespace {

std::string SelfDirectory()
{
    char self[PATH_MAX] = {0};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return ".";
    }
    self[length] = '\0';
    return dirname(self);
}

template <typename Fn>
Fn Export(void* library, const std::string& path, const char* name)
{
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        Usage(path + " is not the TARVO plug-in: it has no export " + name);
    }
    return reinterpret_cast<Fn>(symbol);
}

template <typename Service>
Service Filed(const std::map<std::string, Service>& map, const char* what)
{
    const auto it = map.find(zu::TAR_VO);
    if (it == map.end() || !it->second) {
        RunFailed(std::string(what) + " filed no service object under \"TARVO\"");
    }
    return it->second;
}

} // namespace

// Built tree (build/bin beside build/lib) and installed tree (prefix/bin
// beside prefix/lib) have the same shape.
std::string DefaultLibraryPath()
{
    return SelfDirectory() + "/" TARVO_PLUGIN_DIR_FROM_BINDIR "/" + TARVO_LIBRARY_NAME;
}

Plugin LoadPlugin(const std::string& path)
{
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        Usage("cannot load the plug-in " + path + ": " + (reason != nullptr ? reason : "unknown reason"));
    }
    Plugin plugin;
    plugin.path = path;
    zu::OpsKernelInfoStoreMap stores;
    Export<zu::GetOpsKernelInfoStoresFunc>(library, path, "GetOpsKernelInfoStores")(stores);
    zu::GraphOptimizerMap optimizers;
    Export<zu::GetGraphOptimizerObjsFunc>(library, path, "GetGraphOptimizerObjs")(optimizers);
    zu::GraphCompilerMap compilers;
    Export<zu::GetGraphCompilerObjsFunc>(library, path, "GetGraphCompilerObjs")(compilers);
    zu::CompiledTargetSaverMap savers;
    Export<zu::GetCompiledTargetSaverObjsFunc>(library, path, "GetCompiledTargetSaverObjs")(savers);
    zu::CompatibleHelperMap helpers;
    Export<zu::GetCompatibleHelperObjsFunc>(library, path, "GetCompatibleHelperObjs")(helpers);
    zu::GraphExecutorFactoryMap factories;
    Export<zu::GetGraphExecutorFactoryObjsFunc>(library, path, "GetGraphExecutorFactoryObjs")(factories);
    plugin.setLevel = Export<bool (*)(const char*, AI_LogPriority)>(library, path, "AI_Log_SetLevel");

    plugin.store = Filed(stores, "GetOpsKernelInfoStores");
    const auto optimizerList = optimizers.find(zu::TAR_VO);
    if (optimizerList == optimizers.end() || optimizerList->second.empty() || !optimizerList->second[0]) {
        RunFailed("GetGraphOptimizerObjs filed no graph optimiser under \"TARVO\"");
    }
    plugin.optimizer = optimizerList->second[0];
    plugin.compiler = Filed(compilers, "GetGraphCompilerObjs");
    plugin.saver = Filed(savers, "GetCompiledTargetSaverObjs");
    plugin.helper = Filed(helpers, "GetCompatibleHelperObjs");
    plugin.factory = Filed(factories, "GetGraphExecutorFactoryObjs");
    return plugin;
}

AI_LogPriority LogLevelValue(const std::string& name)
{
    if (name == "debug") {
        return AI_LOG_DEBUG;
    }
    if (name == "info") {
        return AI_LOG_INFO;
    }
    if (name == "error") {
        return AI_LOG_ERROR;
    }
    return AI_LOG_WARN;
}

} // namespace tarvo_run
