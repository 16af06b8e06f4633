/*
 * Opens the plug-in library, gathers its service objects and its AI_Log_SetLevel export into one
 * Plugin, and turns log-level names into the numbers of two log scales that run in step.
 */
#include "tools/tarvo_run/plugin.h"

#include <string>

#include "tools/common/plugin_location.h"
#include "tools/tarvo_run/failure.h"

namespace tarvo_run {

std::string DefaultLibraryPath()
{
    return tarvo_tools::DefaultPluginPath();
}

Plugin LoadPlugin(const std::string& path)
{
    tarvo_tools::PluginLibrary library;
    std::string error;
    if (!tarvo_tools::OpenPlugin(path, library, error)) {
        Usage("cannot load the plug-in " + path + ": " + error);
    }
    Plugin plugin;
    plugin.path = path;
    switch (tarvo_tools::LoadServices(library, plugin.services, error)) {
        case tarvo_tools::ServicesResult::LOADED:
            break;
        case tarvo_tools::ServicesResult::MISSING_EXPORT:
            Usage(error);
        case tarvo_tools::ServicesResult::NOT_FILED:
            RunFailed(error);
    }
    plugin.setLevel = library.Export<bool (*)(const char*, AI_LogPriority)>("AI_Log_SetLevel");
    if (plugin.setLevel == nullptr) {
        Usage(path + " is not the TARVO plug-in: it has no export AI_Log_SetLevel");
    }
    return plugin;
}

// "warning" has no branch of its own: it and any name not listed here give AI_LOG_WARN.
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

// The two scales lie 3 apart: "info" is 1 on the first, so 3 + 1 = 4 here, the level ReportReasons
// filters on.
int HiLogLevelValue(const std::string& name)
{
    return 3 + static_cast<int>(LogLevelValue(name));
}

} // namespace tarvo_run
