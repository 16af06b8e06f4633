// Where a tool finds the plug-in by default: its file in the library
// directory beside the tool's own (../lib or ../lib64, as the install
// layout has it; the built tree has the same shape). Header-only: the
// directory and file name come from the including tool's definitions
// (target tarvo_plugin_location).
#ifndef TOOLS_COMMON_PLUGIN_LOCATION_H
#define TOOLS_COMMON_PLUGIN_LOCATION_H

#include <libgen.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace tarvo_tools {

// The library directory resolved (no "..") when it exists, so that --help
// shows the very file a run loads.
inline std::string DefaultPluginPath()
{
    char self[PATH_MAX] = {0};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
        return TARVO_LIBRARY_NAME;
    }
    self[length] = '\0';
    const std::string directory = std::string(dirname(self)) + "/" TARVO_PLUGIN_DIR_FROM_BINDIR;
    char resolved[PATH_MAX] = {0};
    return std::string(realpath(directory.c_str(), resolved) != nullptr ? resolved : directory.c_str()) + "/" +
           TARVO_LIBRARY_NAME;
}

} // namespace tarvo_tools

#endif // TOOLS_COMMON_PLUGIN_LOCATION_H
