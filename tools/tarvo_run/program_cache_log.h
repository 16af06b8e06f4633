// What the plug-in's program cache did, read from its log messages (their
// texts are fixed): whether it was on, and for each program whether it came
// from the cache, was built and stored, or was built because its entry was
// refused.
#ifndef TOOLS_TARVO_RUN_PROGRAM_CACHE_LOG_H
#define TOOLS_TARVO_RUN_PROGRAM_CACHE_LOG_H

#include <string>
#include <vector>

namespace tarvo_run {

enum class ProgramSource {
    LOADED,          // from the cache
    BUILT_AND_STORED,
    BUILT_REFUSED,   // the entry was refused (`reason`), then built
    BUILT_NOT_STORED, // built, the entry could not be written (`reason`)
    BUILT,           // built, nothing said yet about storing it
};

struct ProgramOutcome {
    std::string program;
    ProgramSource source = ProgramSource::BUILT;
    std::string reason;
    bool stored = false;           // also after a refusal
    bool storedAfterLaunch = false; // written again after its first launch
};

struct ProgramCacheLog {
    bool on = false;
    std::string directory; // the plug-in's, when on
    std::string offReason; // the plug-in's, when it turned the cache off
    std::vector<ProgramOutcome> programs; // in the order they were first named
};

// The message of one of the plug-in's log lines, FILE FUNCTION(LINE)::"MESSAGE"
// (the bare text when it is not such a line).
std::string PluginMessage(const std::string& line);

// Takes the text of one of the plug-in's log lines (FILE FUNCTION(LINE)::"MESSAGE"
// or the bare message); lines that are not the cache's are ignored.
void NoteProgramCacheMessage(const std::string& line, ProgramCacheLog& log);

// "loaded from the cache", "built and stored", "built because the entry was refused: WHY", ...
std::string DescribeOutcome(const ProgramOutcome& outcome);
// "loaded", "built_and_stored", "built_entry_refused", "built_not_stored", "built".
const char* OutcomeName(ProgramSource source);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_PROGRAM_CACHE_LOG_H
