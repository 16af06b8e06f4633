// Running a plan through the plug-in: the session that holds the device and
// the loaded plug-in, and one mode's walk along both roads.
#ifndef TOOLS_TARVO_RUN_RUN_H
#define TOOLS_TARVO_RUN_RUN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/resize_cpu.h"
#include "tools/common/trace_reader.h"
#include "tools/tarvo_run/opencl_device.h"
#include "tools/tarvo_run/options.h"
#include "tools/tarvo_run/plan.h"
#include "tools/tarvo_run/plugin.h"

namespace tarvo_run {

// Removes the temporary trace file however the run ends.
struct TempFile {
    std::string path;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
};

struct Session {
    Options options;
    FILE* human = stdout; // stderr with --json
    std::string deviceType; // what the plug-in is asked for
    std::string deviceNote; // empty, or why the environment's type is not used
    DeviceInfo device;
    Plugin plugin;
    std::string tracePath; // empty: profiling off
    TempFile temporaryTrace;
    size_t recordsSeen = 0;
};

struct RunReport {
    Mode mode;
    Shape4 input{};
    Shape4 output{};
    bool loaded = false;
    std::string optimised;
    size_t targetBytes = 0;
    std::vector<double> timesMs;
    bool checked = false;
    tarvo_tools::ErrorSummary errors;
    std::vector<tarvo_tools::OpStats> ops;
    bool profiled = false;
    std::vector<std::pair<std::string, uint64_t>> dumpFiles;
    std::string dumpNote;
};

// Prepares the trace file, finds the device and loads the plug-in.
void StartSession(const Options& options, const Plan& plan, Session& session);

// Compiles (or takes the loaded target), restores, executes, checks and
// writes the result of one mode.
RunReport RunMode(Session& session, const Plan& plan, const Mode& mode);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_RUN_H
