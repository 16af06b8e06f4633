// Where tarvo-run has the plug-in keep its built programs. The plug-in reads
// TARVO_PROGRAM_CACHE_DIR once, so this runs before it is loaded.
#ifndef TOOLS_TARVO_RUN_PROGRAM_CACHE_SETTING_H
#define TOOLS_TARVO_RUN_PROGRAM_CACHE_SETTING_H

#include <string>

namespace tarvo_run {

struct ProgramCacheSetting {
    std::string directory; // empty: no cache
    std::string origin;    // why this directory, or why none
};

// --no-program-cache: none. A TARVO_PROGRAM_CACHE_DIR the user set (even
// empty) stays as it is. Otherwise $XDG_CACHE_HOME/tarvo when that is an
// absolute path, else $HOME/.cache/tarvo; the parent is created (mode 0700)
// when missing, the plug-in creates the rest.
ProgramCacheSetting ApplyProgramCacheSetting(bool noProgramCache);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PROGRAM_CACHE_SETTING_H
