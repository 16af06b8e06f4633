// The plug-in as tarvo-run holds it: loaded with dlopen, every service
// object it files under "TARVO", and its log-level setter.
#ifndef TOOLS_TARVO_RUN_PLUGIN_H
#define TOOLS_TARVO_RUN_PLUGIN_H

#include <memory>
#include <string>

#include "infra/log/ai_log.h"
#include "zu/plugin_interface.h"

namespace tarvo_run {

struct Plugin {
    std::string path;
    std::shared_ptr<zu::OpsKernelInfoStore> store;
    std::shared_ptr<zu::GraphOptimizer> optimizer;
    std::shared_ptr<zu::GraphCompiler> compiler;
    std::shared_ptr<zu::CompiledTargetSaver> saver;
    std::shared_ptr<zu::CompatibleHelper> helper;
    std::shared_ptr<zu::GraphExecutorFactory> factory;
    bool (*setLevel)(const char*, AI_LogPriority) = nullptr;
};

// The host keeps plug-ins loaded until it exits; so do we (no dlclose).
Plugin LoadPlugin(const std::string& path);

// ../lib/libtarvo.so beside this program.
std::string DefaultLibraryPath();

AI_LogPriority LogLevelValue(const std::string& name);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PLUGIN_H
