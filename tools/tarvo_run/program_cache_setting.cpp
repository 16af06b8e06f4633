/*
 * Decides the program cache directory and passes it to the plug-in through the environment.
 * ApplyProgramCacheSetting tries the option, the user's variable, XDG_CACHE_HOME and the home
 * directory in that order, and the first that applies wins. It returns the choice with its origin
 * for the report.
 */
#include "tools/tarvo_run/program_cache_setting.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvo_run {

namespace {

constexpr const char* VARIABLE = "TARVO_PROGRAM_CACHE_DIR";

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    // The password database is asked only when HOME is unset or not absolute.
    const passwd* entry = getpwuid(getuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
        return entry->pw_dir;
    }
    return "";
}

} // namespace

ProgramCacheSetting ApplyProgramCacheSetting(bool noProgramCache)
{
    ProgramCacheSetting setting;
    if (noProgramCache) {
        (void)unsetenv(VARIABLE);
        setting.origin = "--no-program-cache";
        return setting;
    }
    // A variable set to nothing is not null, so it ends here with an empty directory, meaning no
    // cache.
    if (const char* user = std::getenv(VARIABLE)) {
        setting.directory = user;
        setting.origin = VARIABLE;
        return setting;
    }
    std::string base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
        setting.origin = "$XDG_CACHE_HOME/tarvo";
    } else {
        const std::string home = HomeDirectory();
        if (home.empty()) {
            setting.origin = "no home directory for the default";
            return setting;
        }
        base = home + "/.cache";
        setting.origin = "~/.cache/tarvo";
    }
    (void)mkdir(base.c_str(), 0700); // an existing one is fine; a failure is the plug-in's to report
    setting.directory = base + "/tarvo";
    (void)setenv(VARIABLE, setting.directory.c_str(), 1);
    return setting;
}

} // namespace tarvo_run
