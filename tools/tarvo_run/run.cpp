/*
 * Carries out the work: StartSession prepares the environment, device, log capture and plug-in,
 * and RunMode then takes one resize mode through compiling or loading, restoring, executing and
 * checking. The Session is shared by all modes and gathers the trace bytes, the count of profiling
 * records already used and the cache log. Settings the plug-in reads from the environment are made
 * before it is loaded. Captured log records are taken out in batches, so each reader must also
 * feed the cache log. WriteProfile belongs after the last mode, when the trace is complete.
 */
#include "tools/tarvo_run/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "cls/tarvo/opencl/opencl_library_paths.h"
#include "hilog_sink.h"
#include "trace_engine.h"
#include "tools/common/file_bytes.h"
#include "tools/common/resize_graph.h"
#include "tools/tarvo_run/failure.h"
#include "tools/tarvo_run/plugin_reasons.h"
#include "tools/tarvo_run/program_cache_log.h"
#include "zu/plugin_interface.h"

namespace tarvo_run {

namespace {

// A failed write counts as bad usage, since the path came from the user's options; `what` names
// the file's role in the sentence.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, const std::string& what)
{
    tarvo_tools::FileWriteError error;
    if (!tarvo_tools::WriteFileAtomically(path, bytes.data(), bytes.size(), error)) {
        Usage(error.sentence + " (" + what + ")");
    }
}

std::shared_ptr<zu::ComputeGraph> ResizeGraph(const Shape4& in, const Shape4& out, bool alignCorners)
{
    auto graph = zu::ComputeGraph::Make("tarvo_run");
    if (graph == nullptr) {
        RunFailed("cannot build the graph: out of memory");
    }
    // "align_corners" only when asked for, as a host graph leaves it out.
    if (!tarvo_tools::AddResizeNodes(*graph, std::vector<int64_t>(in.begin(), in.end()),
            std::vector<int64_t>(out.begin(), out.end()), alignCorners ? std::optional<bool>(true) : std::nullopt)) {
        RunFailed("cannot build the graph");
    }
    return graph;
}

// Copies what the report needs out of the graph: names, types, input edges and output shapes.
// CompileRoad calls it after Optimize, so the records show the rewritten graph and outlive it.
std::vector<NodeRecord> NodeRecords(const zu::ComputeGraph& graph)
{
    std::vector<NodeRecord> records;
    for (const auto& node : graph.GetDirectNodes()) {
        NodeRecord record;
        record.name = node->ROLE(NodeSpec).Name();
        record.type = node->ROLE(NodeSpec).Type();
        (void)node->ROLE(NodeWalker).ListInDataEdges([&record](zu::Edge& edge) {
            record.inputs.emplace_back(edge.SrcNode().ROLE(NodeSpec).Name(), edge.SrcIdx());
            return zu::GRAPH_SUCCESS;
        });
        const std::shared_ptr<zu::OpDesc> desc = node->ROLE(NodeSpec).OpDesc();
        // A node without an op description still gets its record, with no shapes.
        if (desc != nullptr) {
            for (size_t i = 0; i < desc->GetOutputsSize(); ++i) {
                record.outputShapes.push_back(desc->GetOutputDesc(static_cast<uint32_t>(i)).GetShape().GetDims());
            }
            (void)zu::AttrUtils::GetListInt(*desc, "OutImageShape", record.outImageShape);
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Zero is success for every step of the plug-in's interface used here; any other status ends in
// RunFailed with the step's name.
void CheckStep(const char* step, uint32_t status)
{
    if (status != 0) {
        RunFailed(std::string(step) + " failed with status " + std::to_string(status) +
                  " (the plug-in's log lines on stderr say why)");
    }
}

// The plug-in's reasons beside a failed step, each said again as an error
// line of ours.
void ReportReasons(Session& session)
{
    std::vector<std::string> infoMessages;
    // Taking the records removes them from the capture, so the cache messages among them must be
    // noted here or PrintSummary would never see them.
    for (const platform::HiLogRecord& record : platform::HiLogTakeRecords()) {
        if (record.tag != "TARVO") {
            continue;
        }
        NoteProgramCacheMessage(record.text, session.programCacheLog);
        // Reasons are looked for at info level alone, level 4 on this scale; the quotes and source
        // position are stripped first, because PluginReasons matches from the start of the text.
        if (record.level == HiLogLevelValue("info")) {
            infoMessages.push_back(PluginMessage(record.text));
        }
    }
    for (const std::string& reason : PluginReasons(infoMessages)) {
        std::fprintf(stderr, "tarvo-run: %s\n", reason.c_str());
    }
}

// A failed step says the plug-in's reasons first.
void CheckStepWithReasons(Session& session, const char* step, uint32_t status)
{
    // Comes before CheckStep, whose RunFailed leaves no later chance to print them. On success the
    // records stay for TakePluginLog.
    if (status != 0) {
        ReportReasons(session);
    }
    CheckStep(step, status);
}

// Builds a graph, has the plug-in optimise and compile it, and returns the target as bytes.
// RunMode restores from those bytes even in the same process, so a fresh compile and a --load run
// go through the same RestoreRoad.
std::vector<uint8_t> CompileRoad(Session& session, const Shape4& in, const Shape4& out, bool align, RunReport& report)
{
    auto graph = ResizeGraph(in, out, align);
    const std::vector<std::string> supported = session.plugin.services.store->CheckSupported(graph);
    // Checked before Optimize so that a refused shape is named as such, with both sizes, and not
    // as a failure of a later step.
    if (std::find(supported.begin(), supported.end(), "resize") == supported.end()) {
        RunFailed("CheckSupported did not accept the ResizeBilinear node for " + Describe(in) + " -> " + Describe(out));
    }
    CheckStepWithReasons(
        session, "Optimize", session.plugin.services.optimizer->Optimize(zu::GraphOptimizerOptions{}, graph));
    report.optimised = NodeRecords(*graph);
    std::shared_ptr<zu::CompiledTarget> target;
    std::shared_ptr<zu::BinObject> bin;
    CheckStep("Compile", session.plugin.services.compiler->Compile(zu::CompileOptions{}, graph, target, bin));
    // Success without a target is refused here, as the next line reads its size.
    if (target == nullptr) {
        RunFailed("Compile returned success but no compiled target");
    }
    // The buffer is sized before the call because SaveToBuffer writes into memory owned by this
    // function.
    std::vector<uint8_t> bytes(static_cast<size_t>(target->GetSize()));
    zu::BaseBuffer buffer(bytes.data(), bytes.size());
    CheckStep("SaveToBuffer", session.plugin.services.saver->SaveToBuffer(target, buffer));
    return bytes;
}

// Turns bytes into a target and accepts it only when it is judged compatible. fromFile picks the
// kind of failure: a bad --load file is the user's argument and ends in Usage, while bytes this
// run has just compiled end in RunFailed.
std::shared_ptr<zu::CompiledTarget> RestoreRoad(Session& session, const std::vector<uint8_t>& bytes, bool fromFile)
{
    // The saver only reads the buffer; the view type wants a mutable pointer.
    zu::BaseBuffer buffer(const_cast<uint8_t*>(bytes.data()), bytes.size());
    std::shared_ptr<zu::CompiledTarget> restored;
    const uint32_t status = session.plugin.services.saver->RestoreFromBuffer(buffer, restored);
    // A zero status with no target fails too; the sentence then adds "and gave no target".
    if (status != 0 || restored == nullptr) {
        const std::string sentence =
            "RestoreFromBuffer failed with status " + std::to_string(status) + (restored ? "" : " and gave no target");
        if (fromFile) {
            Usage(session.options.load + " does not restore: " + sentence);
        }
        RunFailed(sentence);
    }
    if (fromFile) {
        TakePluginLog(session, session.options.load); // a target without checksum says so
    }
    // Starts as unknown, so a check that returns success without setting a verdict is still
    // refused below.
    zu::CompatibilityType type = zu::COMPATIBILITY_UNKNOWN;
    const uint32_t checked = session.plugin.services.helper->CheckCompatibility(zu::CompatibilityOptions{}, restored, type);
    // Must stand before CheckStep, which would report the file's fault as a failed run.
    if (checked != 0 && fromFile) {
        Usage(session.options.load + " does not restore: CheckCompatibility failed with status " + std::to_string(checked));
    }
    CheckStep("CheckCompatibility", checked);
    if (type != zu::COMPATIBLE) {
        const std::string sentence =
            "CheckCompatibility judged the target " + std::to_string(static_cast<int>(type)) + ", not compatible (1)";
        if (fromFile) {
            Usage(session.options.load + " does not restore: " + sentence);
        }
        RunFailed(sentence);
    }
    return restored;
}

// Redraws one line in place with a carriage return, so the caller has to end the line. Needs total
// above 0 and done no greater than total, or the count of dots would turn negative.
void ProgressBar(int64_t done, int64_t total)
{
    constexpr int WIDTH = 30;
    // Rounds down: 7 of 20 gives 210 / 20 = 10 of the 30 marks, and the bar is full only at the
    // end.
    const int filled = static_cast<int>(done * WIDTH / total);
    std::fprintf(stderr, "\r  Execute [%s%s] %lld/%lld", std::string(static_cast<size_t>(filled), '#').c_str(),
        std::string(static_cast<size_t>(WIDTH - filled), '.').c_str(), static_cast<long long>(done),
        static_cast<long long>(total));
    std::fflush(stderr);
}

// Lowest byte first, whatever the machine's own order: 0x0102 becomes 02 01 00 00.
void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The trace engine's items since the last call, in the trace file's layout.
void TakeTraceItems(Session& session)
{
    // Each item is its tag, its length and its bytes, so one of 3 bytes adds 4 + 4 + 3 = 11. The
    // bytes pile up over all modes, as WriteProfile writes them in one piece.
    for (const platform::TraceItem& item : platform::TraceTakeItems()) {
        PutU32(session.traceBytes, item.tag);
        PutU32(session.traceBytes, static_cast<uint32_t>(item.bytes.size()));
        session.traceBytes.insert(session.traceBytes.end(), item.bytes.begin(), item.bytes.end());
    }
}

// Profiling records of this mode's runs, the warm-up runs' left out: the
// first `warmup` records of every op.
std::vector<tarvo_tools::ProfilingRecord> TimedRecords(Session& session, int64_t warmup)
{
    TakeTraceItems(session);
    std::vector<tarvo_tools::TraceItem> items;
    std::vector<tarvo_tools::ProfilingRecord> records;
    std::map<uint32_t, uint64_t> otherTags;
    std::string error;
    // Parses the trace from its very start each time; recordsSeen then skips what earlier modes
    // have used.
    if (!tarvo_tools::ParseTraceItems(session.traceBytes.data(), session.traceBytes.size(), items, error) ||
        !tarvo_tools::CollectProfilingRecords(items, records, otherTags, error)) {
        RunFailed("cannot read the profiling records back: " + WithoutPeriod(error));
    }
    std::map<std::string, int64_t> seen;
    std::vector<tarvo_tools::ProfilingRecord> timed;
    // With one warm-up and three timed runs of a single op, the first mode has records 0 to 3 and
    // keeps 1 to 3; the second mode starts at 4. The min keeps the start within the list.
    for (size_t i = std::min(session.recordsSeen, records.size()); i < records.size(); ++i) {
        // Counts per op label and relies on each run leaving one record per label. The count goes
        // up for skipped records too.
        if (seen[records[i].opLabel]++ >= warmup) {
            timed.push_back(records[i]);
        }
    }
    // Set only after the loop, which still needs the old value as its start.
    session.recordsSeen = records.size();
    return timed;
}

// Runs one target warm-up plus timed times and fills the report's times, profile and dump files.
// The same executor and buffers serve all runs, so the output left in `result` is that of the last
// one.
void ExecutionRoad(Session& session, const std::shared_ptr<zu::CompiledTarget>& target, const tarvo_tools::Tensor& input,
    std::vector<uint16_t>& result, RunReport& report)
{
    const Options& o = session.options;
    zu::ExecutionOptions options;
    options.extraOptions["model_name"] = report.modelName;
    // One diagnostic mode at a time: when both are wanted, profiling is the one set.
    if (session.profiling) {
        options.diagnosticMode = 1;
    } else if (!o.dump.empty()) {
        options.diagnosticMode = 2;
        options.extraOptions["client"] = "1";
    }
    std::unique_ptr<DumpWatch> dumps;
    if (!o.dump.empty()) {
        // Made before the executor and asked for its files only after Finalize, so it spans
        // everything that runs in between.
        dumps = std::make_unique<DumpWatch>(report.dumpNote);
    }
    std::shared_ptr<zu::GraphExecutor> executor = session.plugin.services.factory->CreateGraphExecutor();
    if (executor == nullptr) {
        RunFailed("CreateGraphExecutor gave no graph executor");
    }
    CheckStepWithReasons(session, "Init", executor->Init(options, target, nullptr));
    // A copy, because the buffer view wants a mutable pointer and the plan's input is const.
    std::vector<uint16_t> in = input.half;
    // Sized before its address is taken: the output buffer points into this vector, which must not
    // be resized until the runs are over. Each element is two bytes, hence the * 2 below.
    result.assign(static_cast<size_t>(Elements(report.output)), 0);
    std::vector<zu::BaseBuffer> inputs{zu::BaseBuffer(reinterpret_cast<uint8_t*>(in.data()), in.size() * 2)};
    std::vector<zu::BaseBuffer> outputs{zu::BaseBuffer(reinterpret_cast<uint8_t*>(result.data()), result.size() * 2)};
    report.warmup = o.warmup;
    const int64_t total = o.warmup + o.iterations;
    // No bar when stderr goes to a file or pipe, or when there is a single run.
    const bool terminal = isatty(STDERR_FILENO) == 1 && total > 1;
    const auto start = std::chrono::steady_clock::now();
    auto lastDrawn = start;
    bool drawn = false;
    for (int64_t i = 0; i < total; ++i) {
        // The clock readings enclose Execute alone, so log taking and drawing do not count as run
        // time.
        const auto begin = std::chrono::steady_clock::now();
        const uint32_t status = executor->Execute(inputs, outputs);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            // Ends the bar's line first, or the error would be written onto it.
            if (drawn) {
                std::fprintf(stderr, "\n");
            }
            // Numbers start at 1 within each group: with two warm-up runs, i = 1 is "warm-up run 2
            // of 2" and i = 2 is "run 1".
            const std::string which = i < o.warmup ? "warm-up run " + std::to_string(i + 1) + " of " +
                                                         std::to_string(o.warmup)
                                                   : "run " + std::to_string(i - o.warmup + 1) + " of " +
                                                         std::to_string(o.iterations);
            ReportReasons(session);
            RunFailed("Execute (" + which + ") failed with status " + std::to_string(status) +
                      " (the plug-in's log lines on stderr say why)");
        }
        if (i >= o.warmup) {
            report.timesMs.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        }
        // Outside the timing: the captured lines do not pile up over long runs.
        TakePluginLog(session);
        // Only long runs get a bar: one that is over within a second needs none.
        if (terminal && end - start > std::chrono::seconds(1) && end - lastDrawn > std::chrono::milliseconds(100)) {
            ProgressBar(i + 1, total);
            lastDrawn = end;
            drawn = true;
        }
    }
    // Redraws stop at 100 ms apart, so the last one may have fallen short of the total; this fills
    // the bar.
    if (drawn) {
        ProgressBar(total, total);
        std::fprintf(stderr, "\n");
    }
    CheckStep("Finalize", executor->Finalize());
    // Released before the profile and dump files are collected, so both are read only once the
    // executor is gone.
    executor.reset();

    if (session.profiling) {
        report.ops = tarvo_tools::SummariseByOp(TimedRecords(session, o.warmup));
        report.profiled = true;
    }
    if (dumps != nullptr) {
        report.dumpFiles = dumps->MoveInto(report.modelName, o.dump, report.dumpNote);
    }
}

// Settles the device type for this program and the plug-in alike. --device wins and is written to
// the environment; an unset or empty variable becomes "all"; a known value is kept. An unknown
// value is left in place and answered with the type the plug-in falls back to, plus a note for the
// header.
std::string DeviceTypeFromEnvironment(const Options& o, std::string& note)
{
    if (!o.device.empty()) {
        (void)setenv(tarvo::OPENCL_DEVICE_TYPE_ENV, o.device.c_str(), 1);
        return o.device;
    }
    const char* current = getenv(tarvo::OPENCL_DEVICE_TYPE_ENV);
    if (current == nullptr || current[0] == '\0') {
        (void)setenv(tarvo::OPENCL_DEVICE_TYPE_ENV, "all", 1);
        return "all";
    }
    const std::string value = current;
    if (value == "gpu" || value == "cpu" || value == "accelerator" || value == "all") {
        return value;
    }
    note = "TARVO_OPENCL_DEVICE_TYPE=" + value + " is not a device type; the plug-in uses gpu";
    return "gpu";
}

// The plug-in reads TARVO_ALIGNED_COORDINATES at each Init: --aligned-coordinates
// sets it; otherwise the verdict follows what the plug-in makes of the
// environment's value.
tarvo::AlignedCoordinates AlignedCoordinatesFromEnvironment(const Options& o, std::string& note)
{
    // The option goes through the environment too, so one parse below serves both sources.
    if (!o.alignedCoordinates.empty()) {
        (void)setenv(tarvo::ALIGNED_COORDINATES_ENV, o.alignedCoordinates.c_str(), 1);
    }
    const char* value = getenv(tarvo::ALIGNED_COORDINATES_ENV);
    tarvo::AlignedCoordinates mode = tarvo::AlignedCoordinates::HALF;
    if (!tarvo::ParseAlignedCoordinates(value, mode)) {
        note = std::string(tarvo::ALIGNED_COORDINATES_ENV) + "=" + value +
               " is neither half nor float; the plug-in uses half";
    }
    return mode;
}

} // namespace

// The order matters: environment settings, then the device query, then log capture, then the
// plug-in, and its log levels last, because setLevel is an export of the loaded library.
void StartSession(const Options& o, const Plan& plan, Session& session)
{
    session.options = o;
    session.human = o.json ? stderr : stdout;
    if (!o.profile.empty() || (plan.defaultJob && o.dump.empty())) {
        // The items are kept in memory and --profile is written whole at the
        // end; the engine writes no file of its own (it reads the variable at
        // its first use, after the plug-in loads).
        session.profiling = true;
        (void)unsetenv("TRACE_ENGINE_FILE");
        platform::TraceStartCapture();
    }
    session.deviceType = DeviceTypeFromEnvironment(o, session.deviceNote);
    session.alignedCoordinates = AlignedCoordinatesFromEnvironment(o, session.alignedNote);
    // Applied before QueryDevice, so that the query sees the platform and device asked for.
    tarvo_tools::ApplyDeviceSelection(o.deviceSelection);
    session.device = tarvo_tools::QueryDevice(session.deviceType,
        {!o.device.empty(), !o.deviceSelection.platform.empty(), !o.deviceSelection.deviceIndex.empty()});
    const tarvo_tools::DeviceInfo& device = session.device;
    // An open driver without a fitting device is told apart from no driver at all, where the list
    // of paths tried is what helps.
    if (!device.found && device.driverOpen) {
        Usage("no OpenCL device of type " + session.deviceType + " in " + device.library + ": " + device.problem);
    }
    if (!device.found) {
        std::string tried;
        for (const auto& path : device.tried) {
            tried += (tried.empty() ? "" : ", ") + path;
        }
        Usage("no OpenCL device of type " + session.deviceType + ": " + device.problem + " (tried " + tried +
              "); set TARVO_OPENCL_LIBRARY to the driver library and TARVO_OPENCL_DEVICE_TYPE (or --device) to a type "
              "the driver offers");
    }

    std::string libraryPath = o.library.empty() ? DefaultLibraryPath() : o.library;
    // realpath allocates the result, which is why it is freed here. If it fails the path stays as
    // given, and LoadPlugin reports on it by that name.
    if (char* resolved = realpath(libraryPath.c_str(), nullptr)) {
        libraryPath = resolved;
        std::free(resolved);
    }
    session.programCache = ApplyProgramCacheSetting(o.noProgramCache);
    // The cache's outcomes are info lines: captured at info at least, echoed
    // (unless HILOG_STDERR=0) only from the level asked for.
    const char* echo = std::getenv("HILOG_STDERR");
    platform::HiLogSetEcho(echo == nullptr || std::strcmp(echo, "0") != 0);
    platform::HiLogSetEchoLevel(HiLogLevelValue(o.logLevel));
    // Started before the plug-in is loaded, so lines logged during loading are captured as well.
    platform::HiLogStartCapture();
    session.plugin = LoadPlugin(libraryPath);
    const AI_LogPriority level = LogLevelValue(o.logLevel);
    for (const char* module : {"TARVO", "INFRA", "AI_LOG"}) {
        // With level "error" TARVO is still set to info, while INFRA and AI_LOG go to error; with
        // "debug" all three go to debug. Raising TARVO's level would lose the cache outcomes and
        // the reasons ReportReasons looks for.
        const bool cacheModule = std::strcmp(module, "TARVO") == 0;
        (void)session.plugin.setLevel(module, cacheModule && level > AI_LOG_INFO ? AI_LOG_INFO : level);
    }
}

void WriteProfile(Session& session)
{
    // The default job profiles without --profile, so profiling alone does not mean there is a file
    // to write.
    if (!session.profiling || session.options.profile.empty()) {
        return;
    }
    // Picks up items that arrived after the last TimedRecords call.
    TakeTraceItems(session);
    WriteWholeFile(session.options.profile, session.traceBytes, "the profile file");
}

// Empties the capture and keeps only what the cache log needs. With a file name given, the
// plug-in's warnings are also printed against that file; RestoreRoad uses this right after a
// --load target is restored.
void TakePluginLog(Session& session, const std::string& restoredFile)
{
    for (const platform::HiLogRecord& record : platform::HiLogTakeRecords()) {
        if (record.tag == "TARVO") {
            NoteProgramCacheMessage(record.text, session.programCacheLog);
            // "warning" reaches AI_LOG_WARN through the fallback in LogLevelValue, which makes 5
            // on this scale.
            if (!restoredFile.empty() && record.level == HiLogLevelValue("warning")) {
                std::fprintf(stderr, "tarvo-run: %s: %s\n", restoredFile.c_str(), PluginMessage(record.text).c_str());
            }
        }
    }
}

void WriteInputImage(const Plan& plan)
{
    std::string error;
    if (!tarvo_tools::SaveTensor(plan.inputImagePath, plan.input, error)) {
        Usage("cannot write the default job's input: " + WithoutPeriod(error));
    }
}

// Takes one mode from bytes to verdict and returns the report that PrintReport and ReportJson
// read.
RunReport RunMode(Session& session, const Plan& plan, const Mode& mode)
{
    const Options& o = session.options;
    RunReport report;
    report.mode = mode;
    // Float coordinates matter only with aligned corners, so the flag stays false for other modes
    // whatever the environment says.
    report.floatCoordinates = mode.alignCorners && session.alignedCoordinates == tarvo::AlignedCoordinates::FLOAT;
    // Unique to the process: the dump files of runs side by side never mix.
    report.modelName = "tarvo_run_" + std::to_string(getpid()) + "_" + mode.name;
    report.input = plan.input.shape;
    report.output = plan.output;
    std::vector<uint8_t> bytes;
    if (!o.load.empty()) {
        bytes = plan.loadedTarget;
        report.loaded = true;
    } else {
        bytes = CompileRoad(session, plan.input.shape, plan.output, mode.alignCorners, report);
    }
    report.targetBytes = bytes.size();
    const std::shared_ptr<zu::CompiledTarget> target = RestoreRoad(session, bytes, !o.load.empty());
    // Written after RestoreRoad, so a target that does not restore or is not compatible never
    // reaches the --save path.
    if (!o.save.empty()) {
        WriteWholeFile(o.save, bytes, "the compiled target");
    }
    std::vector<uint16_t> result;
    ExecutionRoad(session, target, plan.input, result, report);
    // Must come before the output is saved, which moves `result` away.
    if (!o.noCheck) {
        report.verdict = Judge(plan.input, plan.output, mode.alignCorners, report.floatCoordinates, result,
                               o.tolerance, mode.errorMapPath);
        report.checked = true;
    }
    if (!mode.outputPath.empty()) {
        tarvo_tools::Tensor tensor;
        tensor.shape = plan.output;
        tensor.half = std::move(result);
        std::string error;
        if (!tarvo_tools::SaveTensor(mode.outputPath, tensor, error)) {
            Usage("--output: " + WithoutPeriod(error));
        }
    }
    // Catches what was logged after the last Execute, during Finalize for one, so that
    // PrintSummary has the full cache log.
    TakePluginLog(session);
    return report;
}

} // namespace tarvo_run
