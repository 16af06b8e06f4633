// The plug-in as tarvo-run holds it: its service objects and its log-level
// setter, through the tools' shared loader.
#ifndef TOOLS_TARVO_RUN_PLUGIN_H
#define TOOLS_TARVO_RUN_PLUGIN_H

#include <string>

#include "infra/log/ai_log.h"
#include "tools/common/plugin_loader.h"

namespace tarvo_run {

struct Plugin {
    std::string path;
    tarvo_tools::PluginServices services;
    bool (*setLevel)(const char*, AI_LogPriority) = nullptr;
};

// A library that cannot be loaded or is not the plug-in is bad usage (exit
// status 2); a plug-in that files nothing is a failed run (1).
Plugin LoadPlugin(const std::string& path);

// The plug-in in the library directory beside this program, resolved.
std::string DefaultLibraryPath();

AI_LogPriority LogLevelValue(const std::string& name);
// The same level as the log service numbers it (3 debug ... 6 error).
int HiLogLevelValue(const std::string& name);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PLUGIN_H
