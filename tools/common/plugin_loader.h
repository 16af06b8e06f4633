// Loading libtarvo.so on the host side as the engine does: dlopen, each
// export resolved by its plain name, and the service objects the exports
// file under "TARVO". Shared by tarvo-run, tarvo-probe and the tests that
// drive the plug-in through its exports.
#ifndef TOOLS_COMMON_PLUGIN_LOADER_H
#define TOOLS_COMMON_PLUGIN_LOADER_H

#include <memory>
#include <string>

#include "zu/plugin_interface.h"

namespace tarvo_tools {

// The library is never closed: the host keeps plug-ins loaded until it
// exits, and so do we.
struct PluginLibrary {
    void* handle = nullptr;
    std::string path;

    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn Export(const char* name) const
    {
        return reinterpret_cast<Fn>(Symbol(name));
    }
};

// dlopen with RTLD_NOW | RTLD_LOCAL of the file at `path` (a bare name is
// the file in the working directory); `error` is dlerror's text.
bool OpenPlugin(const std::string& path, PluginLibrary& library, std::string& error);

// What each service export files under "TARVO" (the first of the
// optimiser list), from one call of each.
struct PluginServices {
    std::shared_ptr<zu::OpsKernelInfoStore> store;
    std::shared_ptr<zu::GraphOptimizer> optimizer;
    std::shared_ptr<zu::GraphCompiler> compiler;
    std::shared_ptr<zu::CompiledTargetSaver> saver;
    std::shared_ptr<zu::CompatibleHelper> helper;
    std::shared_ptr<zu::GraphExecutorFactory> factory;
};

enum class ServicesResult {
    LOADED,
    MISSING_EXPORT, // "PATH is not the TARVO plug-in: it has no export NAME"
    NOT_FILED,      // "NAME filed no service object under \"TARVO\""
};

// The six service exports: resolved from a loaded library, or the plug-in's
// own functions where they are linked into the program.
struct ServiceExports {
    zu::GetOpsKernelInfoStoresFunc stores = nullptr;
    zu::GetGraphOptimizerObjsFunc optimizers = nullptr;
    zu::GetGraphCompilerObjsFunc compilers = nullptr;
    zu::GetCompiledTargetSaverObjsFunc savers = nullptr;
    zu::GetCompatibleHelperObjsFunc helpers = nullptr;
    zu::GetGraphExecutorFactoryObjsFunc factories = nullptr;
};

// Calls the six service exports once each; anything but LOADED leaves
// `services` as it was and the sentence in `error`.
ServicesResult LoadServices(const PluginLibrary& library, PluginServices& services, std::string& error);

// The same from exports already at hand (every one set): LOADED or NOT_FILED.
ServicesResult LoadServices(const ServiceExports& exports, PluginServices& services, std::string& error);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_PLUGIN_LOADER_H
