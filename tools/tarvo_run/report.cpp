/*
 * Turns the finished RunReports and the session into the human report and, with --json, one JSON
 * object on stdout. PrintHeader comes first, PrintReport once for each mode and PrintSummary last,
 * because it needs every report and the cache messages the runs left in the session. Human text
 * goes to session.human, so stdout carries nothing but the JSON when that is asked for. Nothing is
 * measured or judged here except the time statistics; verdicts arrive ready in each report. A
 * missed verdict becomes one sentence, which also decides the exit status.
 */
#include "tools/tarvo_run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>

#include "tools/common/json_text.h"
#include "tools/tarvo_run/failure.h"

#include "tarvo_version.h"

namespace tarvo_run {

namespace {

using tarvo_tools::Json;

// Milliseconds in this file's use; all zero when there were no timed runs.
struct TimeStats {
    double min = 0.0;
    double median = 0.0;
    double mean = 0.0;
    double stddev = 0.0; // of the timed runs themselves (divided by n)
    double max = 0.0;
};

// Takes the values by copy because it sorts them, and the report's own times must keep their run
// order. For 1, 2, 3 and 10 the median is (2 + 3) / 2 = 2.5, the mean 4, and the standard
// deviation sqrt(50 / 4), about 3.54.
TimeStats Stats(std::vector<double> values)
{
    TimeStats s;
    // front() and back() need at least one value, and n divides below.
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    // An odd count has one middle value; an even one takes the mean of the two beside the middle,
    // at n / 2 - 1 and n / 2.
    s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(n);
    double squares = 0.0;
    for (double v : values) {
        squares += (v - s.mean) * (v - s.mean);
    }
    s.stddev = std::sqrt(squares / static_cast<double>(n));
    return s;
}

std::string Types(const std::vector<NodeRecord>& nodes)
{
    std::string list;
    for (const auto& node : nodes) {
        list += (list.empty() ? "" : " -> ") + node.type;
    }
    return list;
}

// Says where the tolerance came from. The 4 and the 1 only word the sentence; the value is the one
// stored in the verdict, so a change to how the default is worked out must be repeated here.
std::string ToleranceText(const RunReport& r)
{
    const Verdict& v = r.verdict;
    char text[160];
    if (v.toleranceGiven) {
        std::snprintf(text, sizeof(text), "tolerance %.6g, from --tolerance", v.tolerance);
    } else {
        // Half arithmetic applies only with aligned corners and half coordinates: that reads "4
        // half steps of", and every other default reads "1 half step of".
        const bool halfArithmetic = r.mode.alignCorners && !r.floatCoordinates;
        std::snprintf(text, sizeof(text), "tolerance %.6g: %d half step%s of %.6g", v.tolerance,
            halfArithmetic ? 4 : 1, halfArithmetic ? "s" : "", v.halfStep);
    }
    return text;
}

// Prints nothing when neither count is set, so a result of finite values gets no extra line. The
// verb takes its "s" when the noun has none: "1 value differs", "2 values differ".
void PrintNonFinite(FILE* out, const RunReport& r, const tarvo_tools::ErrorSummary& e, const char* against)
{
    if (e.nonFiniteDiffer == 0 && e.nonFiniteAgree == 0) {
        return;
    }
    std::fprintf(out, "  non-finite      %llu value%s differ%s in finiteness from %s", 
        static_cast<unsigned long long>(e.nonFiniteDiffer), e.nonFiniteDiffer == 1 ? "" : "s",
        e.nonFiniteDiffer == 1 ? "s" : "", against);
    // A negative index stands for no differing value, so there is no position to give.
    if (e.firstDiffer >= 0) {
        std::fprintf(out, " (the first at %s)", Position(r.output, e.firstDiffer).c_str());
    }
    std::fprintf(out, "; %llu non-finite value%s agree%s\n", static_cast<unsigned long long>(e.nonFiniteAgree),
        e.nonFiniteAgree == 1 ? "" : "s", e.nonFiniteAgree == 1 ? "s" : "");
}

// Gives two distances: one from the kernel's own definition, set beside the tolerance, and one
// from the double-precision resize. The third, between those two references, is printed only for
// aligned corners with half coordinates, where it shows how much error the definition itself
// brings.
void PrintCheck(FILE* out, const RunReport& r)
{
    const Verdict& v = r.verdict;
    std::fprintf(out, "  verdict         %s: largest error %.6g against the kernel's definition (%s)\n",
        v.pass ? "pass" : "MISS", v.kernel.largestAbsolute, ToleranceText(r).c_str());
    PrintNonFinite(out, r, v.kernel, "the kernel's definition");
    std::fprintf(out,
        "  exact           largest error %.6g, relative %.6g, against the double-precision resize\n",
        v.exact.largestAbsolute, v.exact.largestRelative);
    PrintNonFinite(out, r, v.exact, "the double-precision resize");
    // Beyond this the half definition itself is what users see: say that the
    // float one exists.
    constexpr double FAR_FROM_EXACT = 1e-2;
    if (r.mode.alignCorners && !r.floatCoordinates) {
        std::fprintf(out,
            "  note            aligned corners: the kernel's definition (half-precision coordinates, weights and "
            "blend) is itself up to %.6g from the double-precision resize of this input%s\n",
            v.definitionGap.largestAbsolute,
            v.definitionGap.largestAbsolute > FAR_FROM_EXACT
                ? "; --aligned-coordinates float (on a device the system parameter "
                  "persist.tarvo.aligned_coordinates) computes them in float, rounded to half once"
                : "");
    }
}

// One shape for the three distances in "check", so a reader of the JSON can treat them alike.
Json Distance(const tarvo_tools::ErrorSummary& e)
{
    return {{"max_abs_error", e.largestAbsolute}, {"max_rel_error", e.largestRelative},
        {"non_finite_differ", e.nonFiniteDiffer}, {"non_finite_agree", e.nonFiniteAgree}};
}

// An empty outImageShape becomes null rather than an empty list; inputs name the source node and
// which of its outputs is used.
Json NodeJson(const NodeRecord& node)
{
    Json inputs = Json::array();
    for (const auto& input : node.inputs) {
        inputs.push_back({{"node", input.first}, {"output", input.second}});
    }
    return {{"name", node.name}, {"type", node.type}, {"inputs", inputs}, {"output_shapes", node.outputShapes},
        {"out_image_shape", node.outImageShape.empty() ? Json(nullptr) : Json(node.outImageShape)}};
}

// Builds the JSON of one mode. What does not apply is written as null instead of being left out,
// so the set of keys is the same for every run.
Json ReportJson(const RunReport& r)
{
    Json run;
    run["mode"] = r.mode.name;
    run["align_corners"] = r.mode.alignCorners;
    // Null without aligned corners, where the choice between half and float has no bearing.
    run["aligned_coordinates"] = r.mode.alignCorners ? Json(r.floatCoordinates ? "float" : "half") : Json(nullptr);
    run["model_name"] = r.modelName;
    run["input_shape"] = std::vector<int64_t>(r.input.begin(), r.input.end());
    run["output_shape"] = std::vector<int64_t>(r.output.begin(), r.output.end());
    run["loaded"] = r.loaded;
    run["target_bytes"] = r.targetBytes;
    // A target loaded from a file skips the optimiser in this process, so there is no graph to
    // list.
    if (r.loaded) {
        run["optimised_graph"] = nullptr;
    } else {
        Json nodes = Json::array();
        for (const auto& node : r.optimised) {
            nodes.push_back(NodeJson(node));
        }
        run["optimised_graph"] = nodes;
    }
    run["warmup"] = r.warmup;
    // Counts the timed runs only; the warm-up runs stand beside it under "warmup".
    run["iterations"] = r.timesMs.size();
    const TimeStats t = Stats(r.timesMs);
    run["time_ms"] = {{"min", t.min}, {"median", t.median}, {"mean", t.mean}, {"stddev", t.stddev}, {"max", t.max}};
    if (r.checked) {
        const Verdict& v = r.verdict;
        run["check"] = {{"pass", v.pass}, {"tolerance", v.tolerance},
            {"tolerance_from", v.toleranceGiven ? "--tolerance" : "default"}, {"half_step", v.halfStep},
            {"kernel_definition", Distance(v.kernel)}, {"double_reference", Distance(v.exact)},
            {"definition_vs_double", Distance(v.definitionGap)}};
    } else {
        // Null tells a skipped check apart from a failed one, which has "pass" false.
        run["check"] = nullptr;
    }
    run["output"] = r.mode.outputPath.empty() ? Json(nullptr) : Json(r.mode.outputPath);
    run["error_map"] = r.mode.errorMapPath.empty() ? Json(nullptr) : Json(r.mode.errorMapPath);
    if (r.profiled) {
        Json ops = Json::array();
        for (const auto& op : r.ops) {
            ops.push_back({{"op", op.opLabel}, {"count", op.count}, {"total_us", op.totalUs}, {"mean_us", op.meanUs},
                {"median_us", op.medianUs}, {"min_us", op.minUs}, {"max_us", op.maxUs}});
        }
        run["profile"] = ops;
    } else {
        run["profile"] = nullptr;
    }
    Json files = Json::array();
    for (const auto& file : r.dumpFiles) {
        files.push_back({{"path", file.path}, {"bytes", file.bytes}, {"empty", file.bytes == 0}});
    }
    run["dump_files"] = files;
    return run;
}

// The first mode that missed, as the sentence tarvo-run ends with.
std::string MissSentence(const std::vector<RunReport>& reports)
{
    // Only the first miss is told; modes that were not checked are passed over, so --no-check
    // cannot lead to a miss.
    for (const RunReport& r : reports) {
        if (!r.checked || r.verdict.pass) {
            continue;
        }
        const tarvo_tools::ErrorSummary& k = r.verdict.kernel;
        char text[256];
        // A difference in finiteness is told before any error size, as largestAbsolute would not
        // show what went wrong there.
        if (k.nonFiniteDiffer != 0) {
            std::snprintf(text, sizeof(text), "the %s result misses the kernel's definition: %llu value%s differ%s "
                                              "in finiteness, the first at %s",
                r.mode.name.c_str(), static_cast<unsigned long long>(k.nonFiniteDiffer),
                k.nonFiniteDiffer == 1 ? "" : "s", k.nonFiniteDiffer == 1 ? "s" : "",
                Position(r.output, k.firstDiffer).c_str());
        } else {
            std::snprintf(text, sizeof(text),
                "the %s result misses the kernel's definition: largest error %.6g at %s, tolerance %.6g",
                r.mode.name.c_str(), k.largestAbsolute, Position(r.output, k.largestAt).c_str(),
                r.verdict.tolerance);
        }
        // snprintf cuts a long text to the buffer, and the return copies it into a string before
        // the buffer goes.
        return text;
    }
    // Empty means no miss; PrintSummary tests for exactly this.
    return "";
}

// Whether the plug-in kept its built programs, and where each came from.
void PrintProgramCache(const Session& session)
{
    FILE* out = session.human;
    const ProgramCacheSetting& setting = session.programCache;
    const ProgramCacheLog& log = session.programCacheLog;
    // What the plug-in logged outranks what was set up for it: first its directory, then its
    // reason for turning the cache off, and only when it said neither the setting itself.
    if (log.on) {
        std::fprintf(out, "\nprogram cache   %s (%s)\n", log.directory.c_str(), setting.origin.c_str());
    } else if (!log.offReason.empty()) {
        std::fprintf(out, "\nprogram cache   off: %s\n", log.offReason.c_str());
    } else if (setting.directory.empty()) {
        // An empty directory whose origin is the variable means the user set it to nothing;
        // otherwise the origin is itself the explanation.
        std::fprintf(out, "\nprogram cache   off (%s)\n",
            setting.origin == "TARVO_PROGRAM_CACHE_DIR" ? "TARVO_PROGRAM_CACHE_DIR is empty" : setting.origin.c_str());
    } else {
        // A directory was set but the plug-in never spoke of its cache.
        std::fprintf(out, "\nprogram cache   %s (%s): no program built\n", setting.directory.c_str(),
            setting.origin.c_str());
    }
    for (const ProgramOutcome& program : log.programs) {
        std::fprintf(out, "  program %-20s %s%s\n", program.program.c_str(), DescribeOutcome(program).c_str(),
            program.storedAfterLaunch ? "; stored again after its first launch" : "");
    }
}

Json ProgramCacheJson(const Session& session)
{
    const ProgramCacheSetting& setting = session.programCache;
    const ProgramCacheLog& log = session.programCacheLog;
    Json programs = Json::array();
    for (const ProgramOutcome& program : log.programs) {
        programs.push_back({{"program", program.program}, {"outcome", OutcomeName(program.source)},
            {"reason", program.reason.empty() ? Json(nullptr) : Json(program.reason)}, {"stored", program.stored},
            {"stored_after_first_launch", program.storedAfterLaunch}});
    }
    // The same order of cases as in PrintProgramCache: with a directory set and no word from the
    // plug-in the cache counts as on, here with an empty program list.
    const bool off = !log.on && (!log.offReason.empty() || setting.directory.empty());
    return {{"on", !off}, {"directory", setting.directory.empty() ? Json(nullptr) : Json(setting.directory)},
        {"origin", setting.origin}, {"off_reason", log.offReason.empty() ? Json(nullptr) : Json(log.offReason)},
        {"programs", programs}};
}

} // namespace

void PrintHeader(const Session& session, const Plan& plan)
{
    FILE* out = session.human;
    const tarvo_tools::DeviceInfo& device = session.device;
    const std::string precision = device.fp16 ? "native half precision (cl_khr_fp16)"
                                              : "the float fallback path (no cl_khr_fp16; results rounded to half)";
    std::fprintf(out, "tarvo-run %s: plug-in %s\n", TARVO_VERSION, session.plugin.path.c_str());
    if (!session.deviceNote.empty()) {
        std::fprintf(out, "note: %s\n", session.deviceNote.c_str());
    }
    if (!session.alignedNote.empty()) {
        std::fprintf(out, "note: %s\n", session.alignedNote.c_str());
    }
    for (const std::string& warning : device.warnings) {
        std::fprintf(out, "note: %s\n", warning.c_str());
    }
    const std::string& type = session.deviceType;
    // Gives "first gpu device" for index 0 and "device 1, gpu device" for index 1; type "all" ends
    // in "device of any type" instead.
    const std::string ordinal = device.deviceIndex == 0 ? "first" : "device " + std::to_string(device.deviceIndex) + ",";
    const std::string which = type == "all" ? ordinal + " device of any type" : ordinal + " " + type + " device";
    std::fprintf(out, "device: %s \"%s\" (%s on platform %zu \"%s\", from %s), %s\n", device.kind.c_str(),
        device.name.c_str(), which.c_str(), device.platformIndex, device.platformName.c_str(), device.library.c_str(),
        precision.c_str());
    // Only the default job makes its own input, so only then are the seed and the image's path
    // worth a line.
    if (plan.defaultJob) {
        std::fprintf(out,
            "default job: seeded test image %s (seed %llu) resized to %lldx%lld in both modes; input in %s\n",
            Describe(plan.input.shape).c_str(), static_cast<unsigned long long>(session.options.seed),
            static_cast<long long>(plan.output[2]), static_cast<long long>(plan.output[3]),
            plan.inputImagePath.c_str());
    }
}

void PrintReport(const Session& session, const RunReport& r)
{
    FILE* out = session.human;
    // The coordinate kind is named only with aligned corners; otherwise the bracket ends after
    // "off".
    std::fprintf(out, "\n%s resize: %s -> %s (align_corners %s%s)\n", r.mode.name.c_str(), Describe(r.input).c_str(),
        Describe(r.output).c_str(), r.mode.alignCorners ? "on" : "off",
        !r.mode.alignCorners ? "" : r.floatCoordinates ? ", float coordinates" : ", half coordinates");
    // The two road lines are fixed texts, not a record of calls: they must be kept in step with
    // CompileRoad, RestoreRoad and ExecutionRoad. "compatible" and "ok" can be fixed as well,
    // since RunMode hands each failing status on as a failure before a report is returned.
    if (r.loaded) {
        std::fprintf(out, "  compile road    RestoreFromBuffer (%zu bytes from %s), CheckCompatibility: compatible\n",
            r.targetBytes, session.options.load.c_str());
    } else {
        std::fprintf(out,
            "  compile road    CheckSupported, Optimize, Compile, SaveToBuffer (%zu bytes), RestoreFromBuffer, "
            "CheckCompatibility: compatible\n",
            r.targetBytes);
        std::fprintf(out, "  optimised graph %s\n", Types(r.optimised).c_str());
    }
    std::fprintf(out, "  execution road  CreateGraphExecutor, Init, Execute x%lld warm-up + x%zu timed, Finalize: ok\n",
        static_cast<long long>(r.warmup), r.timesMs.size());
    const TimeStats t = Stats(r.timesMs);
    std::fprintf(out,
        "  time per run    min %.3f ms, median %.3f ms, mean %.3f ms, stddev %.3f ms, max %.3f ms (%zu timed "
        "run%s)\n",
        t.min, t.median, t.mean, t.stddev, t.max, r.timesMs.size(), r.timesMs.size() == 1 ? "" : "s");
    if (r.checked) {
        PrintCheck(out, r);
    } else {
        std::fprintf(out, "  check           skipped (--no-check)\n");
    }
    if (!r.mode.outputPath.empty()) {
        std::fprintf(out, "  output          %s\n", r.mode.outputPath.c_str());
    }
    // The map's white is the largest error against the kernel's definition, so this line needs the
    // verdict that only a checked run has.
    if (r.checked && !r.mode.errorMapPath.empty()) {
        std::fprintf(out, "  error map       %s (white: %.6g)\n", r.mode.errorMapPath.c_str(),
            r.verdict.kernel.largestAbsolute);
    }
    if (r.profiled) {
        std::fprintf(out, "  per-op kernel times (profiling records of the timed runs):\n");
        tarvo_tools::PrintOpTable(out, r.ops);
    }
    // Asks for the option and not for files, so that a dump which gave none is still reported,
    // with a pointer to the log.
    if (!session.options.dump.empty()) {
        if (!r.dumpNote.empty()) {
            std::fprintf(out, "  dump            %s\n", r.dumpNote.c_str());
        }
        std::fprintf(out, "  dump files      %zu written%s\n", r.dumpFiles.size(),
            r.dumpFiles.empty() ? " (the plug-in's log lines on stderr say why)" : ":");
        // A file of zero bytes is listed too, marked EMPTY, so a failed write is not taken for a
        // dump.
        for (const auto& file : r.dumpFiles) {
            std::fprintf(out, "    %s (%llu bytes%s)\n", file.path.c_str(), static_cast<unsigned long long>(file.bytes),
                file.bytes == 0 ? ": EMPTY, the plug-in's write failed; its log lines on stderr say why" : "");
        }
    }
}

int PrintSummary(const Session& session, const Plan& plan, const std::vector<RunReport>& reports)
{
    const Options& o = session.options;
    // Must come after all modes: the cache log grows while they compile and run.
    PrintProgramCache(session);
    if (!o.save.empty()) {
        std::fprintf(session.human, "\ncompiled target saved to %s\n", o.save.c_str());
    }
    // One sentence drives the status, "ok", "pass" and "error", so these cannot disagree.
    const std::string miss = MissSentence(reports);
    const int status = miss.empty() ? 0 : EXIT_RUN_FAILED;
    if (o.json) {
        const tarvo_tools::DeviceInfo& device = session.device;
        Json summary;
        summary["ok"] = status == 0;
        summary["exit_status"] = status;
        // With --no-check "pass" is null while "ok" can still be true: the run worked, but nothing
        // was judged.
        summary["pass"] = o.noCheck ? Json(nullptr) : Json(miss.empty());
        summary["version"] = TARVO_VERSION;
        summary["library"] = session.plugin.path;
        summary["device"] = {{"requested_type", session.deviceType}, {"type", device.kind}, {"name", device.name},
            {"platform", device.platformName}, {"platform_index", device.platformIndex},
            {"device_index", device.deviceIndex}, {"opencl_library", device.library}, {"fp16", device.fp16},
            {"precision", device.fp16 ? "native_half" : "fallback"}};
        summary["default_job"] = plan.defaultJob;
        // Null when an input was given, because the seed then had no part in the image.
        summary["seed"] = (o.input.empty() ? Json(o.seed) : Json(nullptr));
        summary["input_image"] = plan.inputImagePath.empty() ? Json(nullptr) : Json(plan.inputImagePath);
        summary["saved_to"] = o.save.empty() ? Json(nullptr) : Json(o.save);
        summary["profile_file"] = o.profile.empty() ? Json(nullptr) : Json(o.profile);
        summary["dump_dir"] = o.dump.empty() ? Json(nullptr) : Json(o.dump);
        Json runs = Json::array();
        for (const auto& r : reports) {
            runs.push_back(ReportJson(r));
        }
        summary["runs"] = runs;
        summary["program_cache"] = ProgramCacheJson(session);
        // The one key that is present only sometimes: it appears with a miss and is absent
        // otherwise.
        if (!miss.empty()) {
            summary["error"] = miss;
        }
        std::printf("%s\n", tarvo_tools::JsonText(summary).c_str());
    }
    if (!miss.empty()) {
        // After the report it sums up, also when stdout is a file.
        std::fflush(stdout);
        std::fprintf(stderr, "tarvo-run: %s\n", miss.c_str());
    }
    return status;
}

} // namespace tarvo_run
