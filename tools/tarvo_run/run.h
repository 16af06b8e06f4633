// Running a plan through the plug-in: the session that holds the device and
// the loaded plug-in, and one mode's walk along both roads.
#ifndef TOOLS_TARVO_RUN_RUN_H
#define TOOLS_TARVO_RUN_RUN_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cls/tarvo/execute/op_executor/aligned_coordinates.h"
#include "tools/common/trace_reader.h"
#include "tools/tarvo_run/check.h"
#include "tools/tarvo_run/dump_files.h"
#include "tools/common/opencl_devices.h"
#include "tools/tarvo_run/options.h"
#include "tools/tarvo_run/plan.h"
#include "tools/tarvo_run/plugin.h"
#include "tools/tarvo_run/program_cache_log.h"
#include "tools/tarvo_run/program_cache_setting.h"

namespace tarvo_run {

struct Session {
    Options options;
    FILE* human = stdout; // stderr with --json
    std::string deviceType; // what the plug-in is asked for
    std::string deviceNote; // empty, or why the environment's type is not used
    tarvo::AlignedCoordinates alignedCoordinates = tarvo::AlignedCoordinates::HALF; // what aligned nodes run
    std::string alignedNote; // empty, or why the environment's value is not used
    tarvo_tools::DeviceInfo device;
    Plugin plugin;
    bool profiling = false;
    // Every item the trace engine took, as a trace file holds them: written
    // whole to --profile at the end, so that file is complete or absent.
    std::vector<uint8_t> traceBytes;
    size_t recordsSeen = 0;
    ProgramCacheSetting programCache;
    ProgramCacheLog programCacheLog; // from the plug-in's captured log lines
};

// One node of the optimised graph, as the plug-in left it.
struct NodeRecord {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, int32_t>> inputs; // producer's name, its output index
    std::vector<std::vector<int64_t>> outputShapes;
    std::vector<int32_t> outImageShape; // "OutImageShape" [width, height], if set
};

struct RunReport {
    Mode mode;
    bool floatCoordinates = false; // aligned corners in float coordinates
    std::string modelName; // unique to the process
    Shape4 input{};
    Shape4 output{};
    bool loaded = false;
    std::vector<NodeRecord> optimised; // empty for --load
    size_t targetBytes = 0;
    int64_t warmup = 0;
    std::vector<double> timesMs; // the timed runs only
    bool checked = false;
    Verdict verdict;
    std::vector<tarvo_tools::OpStats> ops; // the timed runs only
    bool profiled = false;
    std::vector<DumpFile> dumpFiles;
    std::string dumpNote;
};

// Starts profiling when asked for, finds the device and loads the plug-in.
void StartSession(const Options& options, const Plan& plan, Session& session);

// Writes every profiling item of the session to --profile, if given.
void WriteProfile(Session& session);

// Reads the plug-in's log lines captured since the last call; with
// `restoredFile`, its warnings go to stderr as notes about that file (the
// echo of the plug-in's lines may be off).
void TakePluginLog(Session& session, const std::string& restoredFile = std::string());

// The default job's input as an 8-bit PNG (exact: its values are 8-bit levels).
void WriteInputImage(const Plan& plan);

// Compiles (or takes the loaded target), restores, executes, checks and
// writes the result of one mode.
RunReport RunMode(Session& session, const Plan& plan, const Mode& mode);

} // namespace tarvo_run

#endif // TOOLS_TARVO_RUN_RUN_H
