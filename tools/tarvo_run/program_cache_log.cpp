/*
 * Rebuilds the state of the program cache from the plug-in's log lines. NoteProgramCacheMessage
 * strips each line to its message and updates a ProgramCacheLog that the caller keeps across
 * calls, one entry per program name. Lines must be fed in the order logged, since a later message
 * refines an earlier one. DescribeOutcome and OutcomeName then word the result for the human
 * report and the JSON summary.
 */
#include "tools/tarvo_run/program_cache_log.h"

namespace tarvo_run {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Finds the entry for a name or appends a fresh one, so a program keeps the place of its first
// message. The reference points into the vector and holds only until the next append.
ProgramOutcome& Program(ProgramCacheLog& log, const std::string& name)
{
    for (ProgramOutcome& outcome : log.programs) {
        if (outcome.program == name) {
            return outcome;
        }
    }
    log.programs.push_back(ProgramOutcome{});
    log.programs.back().program = name;
    return log.programs.back();
}

} // namespace

std::string PluginMessage(const std::string& line)
{
    const size_t start = line.find("::\"");
    // The + 4 asks for three opening characters and a separate closing quote. A line that ends in
    // ::" has only start + 3 characters and comes back whole, which also keeps the subtraction
    // below from wrapping.
    if (start == std::string::npos || line.size() < start + 4 || line.back() != '"') {
        return line;
    }
    return line.substr(start + 3, line.size() - start - 4);
}

void NoteProgramCacheMessage(const std::string& line, ProgramCacheLog& log)
{
    const std::string text = PluginMessage(line);
    static const std::string IN = "program cache in ";
    static const std::string OFF = "program cache off: ";
    static const std::string PROGRAM = "program ";
    if (StartsWith(text, IN)) {
        log.on = true;
        log.directory = text.substr(IN.size());
        return;
    }
    if (StartsWith(text, OFF)) {
        log.on = false;
        log.offReason = text.substr(OFF.size());
        return;
    }
    if (!StartsWith(text, PROGRAM)) {
        return;
    }
    // The name ends at the first ": " after "program "; what follows it selects the outcome.
    const size_t colon = text.find(": ", PROGRAM.size());
    if (colon == std::string::npos) {
        return;
    }
    const std::string name = text.substr(PROGRAM.size(), colon - PROGRAM.size());
    const std::string rest = text.substr(colon + 2);
    static const std::string REFUSED = "cache entry ";
    static const std::string REFUSED_MID = " refused, ";
    static const std::string BUILDING = "; building from source";
    static const std::string NOT_STORED = "not stored in the program cache, ";
    if (rest == "loaded from the program cache") {
        ProgramOutcome& p = Program(log, name);
        p.source = ProgramSource::LOADED;
        p.reason.clear();
    } else if (StartsWith(rest, "no cache entry ") && EndsWith(rest, ", building from source")) {
        // Only says where the program comes from; a later stored or not stored message replaces
        // BUILT.
        Program(log, name).source = ProgramSource::BUILT;
    } else if (StartsWith(rest, REFUSED) && EndsWith(rest, BUILDING) && rest.find(REFUSED_MID) != std::string::npos) {
        // The reason lies between " refused, " and "; building from source". For "cache entry k
        // refused, bad size; building from source" start is 23 and the length 53 - 22 - 23 = 8,
        // "bad size". The two markers cannot overlap, so the length never goes below zero.
        const size_t start = rest.find(REFUSED_MID) + REFUSED_MID.size();
        ProgramOutcome& p = Program(log, name);
        p.source = ProgramSource::BUILT_REFUSED;
        p.reason = rest.substr(start, rest.size() - BUILDING.size() - start);
    } else if (rest == "built from source and stored in the program cache") {
        ProgramOutcome& p = Program(log, name);
        p.stored = true;
        // A refusal outlasts the rebuild that follows it: source and reason stay, and only
        // `stored` tells that a new entry was written.
        if (p.source != ProgramSource::BUILT_REFUSED) {
            p.source = ProgramSource::BUILT_AND_STORED;
        }
    } else if (StartsWith(rest, NOT_STORED)) {
        ProgramOutcome& p = Program(log, name);
        // After a refusal the first reason is kept and this one is dropped; `stored` is left as it
        // was.
        if (p.source != ProgramSource::BUILT_REFUSED) {
            p.source = ProgramSource::BUILT_NOT_STORED;
            p.reason = rest.substr(NOT_STORED.size());
        }
    } else if (rest == "stored in the program cache again after its first launch") {
        Program(log, name).storedAfterLaunch = true;
    }
}

std::string DescribeOutcome(const ProgramOutcome& outcome)
{
    switch (outcome.source) {
        case ProgramSource::LOADED: return "loaded from the cache";
        case ProgramSource::BUILT_AND_STORED: return "built and stored";
        case ProgramSource::BUILT_REFUSED:
            return "built because the entry was refused: " + outcome.reason +
                   (outcome.stored ? "; stored anew" : "; not stored");
        case ProgramSource::BUILT_NOT_STORED: return "built, not stored: " + outcome.reason;
        // Leaves the switch for the shared return below; without a default, a compiler's switch
        // warning can point at an enumerator added later.
        case ProgramSource::BUILT: break;
    }
    return "built";
}

const char* OutcomeName(ProgramSource source)
{
    switch (source) {
        case ProgramSource::LOADED: return "loaded";
        case ProgramSource::BUILT_AND_STORED: return "built_and_stored";
        case ProgramSource::BUILT_REFUSED: return "built_entry_refused";
        case ProgramSource::BUILT_NOT_STORED: return "built_not_stored";
        case ProgramSource::BUILT: break;
    }
    return "built";
}

} // namespace tarvo_run
