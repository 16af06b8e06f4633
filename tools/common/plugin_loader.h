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

// dlopen with RTLD_NOW | RTLD_LOCAL; `error` is dlerror's text.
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

// Calls the six service exports once each; anything but LOADED leaves
// `services` as it was and the sentence in `error`.
ServicesResult LoadServices(const PluginLibrary& library, PluginServices& services, std::string& error);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_PLUGIN_LOADER_H
