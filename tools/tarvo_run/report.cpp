#include "tools/tarvo_run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tarvo_version.h"

namespace tarvo_run {

namespace {

using Json = nlohmann::ordered_json;

// Paths and labels are bytes, not necessarily UTF-8: a plain dump() throws
// on them, so invalid sequences become U+FFFD.
std::string JsonText(const Json& json)
{
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Json ReportJson(const RunReport& r)
{
    Json run;
    run["mode"] = r.mode.name;
    run["align_corners"] = r.mode.alignCorners;
    run["input_shape"] = std::vector<int64_t>(r.input.begin(), r.input.end());
    run["output_shape"] = std::vector<int64_t>(r.output.begin(), r.output.end());
    run["loaded"] = r.loaded;
    run["target_bytes"] = r.targetBytes;
    run["optimised_graph"] = r.loaded ? Json(nullptr) : Json(r.optimised);
    run["iterations"] = r.timesMs.size();
    run["time_ms"] = {{"min", *std::min_element(r.timesMs.begin(), r.timesMs.end())}, {"median", Median(r.timesMs)},
        {"max", *std::max_element(r.timesMs.begin(), r.timesMs.end())}};
    if (r.checked) {
        run["check"] = {{"max_abs_error", r.errors.largestAbsolute}, {"max_rel_error", r.errors.largestRelative},
            {"non_finite", r.errors.nonFinite}};
    } else {
        run["check"] = nullptr;
    }
    run["output"] = r.mode.outputPath.empty() ? Json(nullptr) : Json(r.mode.outputPath);
    if (r.profiled) {
        Json ops = Json::array();
        for (const auto& op : r.ops) {
            ops.push_back({{"op", op.opLabel}, {"count", op.count}, {"total_us", op.totalUs}, {"mean_us", op.meanUs},
                {"min_us", op.minUs}, {"max_us", op.maxUs}});
        }
        run["profile"] = ops;
    } else {
        run["profile"] = nullptr;
    }
    Json files = Json::array();
    for (const auto& file : r.dumpFiles) {
        files.push_back({{"path", file.first}, {"bytes", file.second}});
    }
    run["dump_files"] = files;
    return run;
}

} // namespace

void PrintHeader(const Session& session, const Plan& plan)
{
    FILE* out = session.human;
    const DeviceInfo& device = session.device;
    const std::string precision = device.fp16 ? "native half precision (cl_khr_fp16)"
                                              : "the float fallback path (no cl_khr_fp16; results rounded to half)";
    std::fprintf(out, "tarvo-run %s: plug-in %s\n", TARVO_VERSION, session.plugin.path.c_str());
    if (!session.deviceNote.empty()) {
        std::fprintf(out, "note: %s\n", session.deviceNote.c_str());
    }
    const std::string& type = session.deviceType;
    const std::string which = type == "all" ? "first device of any type" : "first " + type + " device";
    std::fprintf(out, "device: %s \"%s\" (%s, from %s), %s\n", device.kind.c_str(), device.name.c_str(),
        which.c_str(), device.library.c_str(), precision.c_str());
    if (plan.defaultJob) {
        std::fprintf(out, "default job: seeded input %s (seed %llu) resized to %lldx%lld in both modes\n",
            Describe(plan.input.shape).c_str(), static_cast<unsigned long long>(session.options.seed),
            static_cast<long long>(plan.output[2]), static_cast<long long>(plan.output[3]));
    }
}

void PrintReport(const Session& session, const RunReport& r)
{
    FILE* out = session.human;
    std::fprintf(out, "\n%s resize: %s -> %s (align_corners %s)\n", r.mode.name.c_str(), Describe(r.input).c_str(),
        Describe(r.output).c_str(), r.mode.alignCorners ? "on" : "off");
    if (r.loaded) {
        std::fprintf(out, "  compile road    RestoreFromBuffer (%zu bytes from %s), CheckCompatibility: compatible\n",
            r.targetBytes, session.options.load.c_str());
    } else {
        std::fprintf(out,
            "  compile road    CheckSupported, Optimize, Compile, SaveToBuffer (%zu bytes), RestoreFromBuffer, "
            "CheckCompatibility: compatible\n",
            r.targetBytes);
        std::fprintf(out, "  optimised graph %s\n", r.optimised.c_str());
    }
    std::fprintf(out, "  execution road  CreateGraphExecutor, Init, Execute x%zu, Finalize: ok\n", r.timesMs.size());
    std::fprintf(out, "  time per run    min %.3f ms, median %.3f ms, max %.3f ms (%zu run%s)\n",
        *std::min_element(r.timesMs.begin(), r.timesMs.end()), Median(r.timesMs),
        *std::max_element(r.timesMs.begin(), r.timesMs.end()), r.timesMs.size(), r.timesMs.size() == 1 ? "" : "s");
    if (r.checked) {
        std::fprintf(out,
            "  check           largest absolute error %.6g, largest relative error %.6g against the CPU "
            "double-precision resize\n",
            r.errors.largestAbsolute, r.errors.largestRelative);
        const int64_t largestCoordinate = std::max(r.input[2], r.input[3]) - 1;
        if (r.mode.alignCorners && largestCoordinate >= 1) {
            // The device computes these coordinates in half precision.
            const double spacing = std::ldexp(1.0, std::ilogb(static_cast<double>(largestCoordinate)) - 10);
            std::fprintf(out,
                "  note            aligned corners: the kernel holds source coordinates (up to %lld) as halves, %g "
                "apart at the top, so errors up to about that step times the input's largest local change are "
                "expected\n",
                static_cast<long long>(largestCoordinate), spacing);
        }
        if (r.errors.nonFinite != 0) {
            std::fprintf(out, "  check           %llu result(s) are not finite\n",
                static_cast<unsigned long long>(r.errors.nonFinite));
        }
    } else {
        std::fprintf(out, "  check           skipped (--no-check)\n");
    }
    if (!r.mode.outputPath.empty()) {
        std::fprintf(out, "  output          %s\n", r.mode.outputPath.c_str());
    }
    if (r.profiled) {
        std::fprintf(out, "  per-op kernel times (profiling records):\n");
        tarvo_tools::PrintOpTable(out, r.ops);
    }
    if (session.options.dump) {
        if (!r.dumpNote.empty()) {
            std::fprintf(out, "  dump            %s\n", r.dumpNote.c_str());
        }
        std::fprintf(out, "  dump files      %zu written%s\n", r.dumpFiles.size(),
            r.dumpFiles.empty() ? " (the plug-in's log lines on stderr say why)" : ":");
        for (const auto& file : r.dumpFiles) {
            std::fprintf(
                out, "    %s (%llu bytes)\n", file.first.c_str(), static_cast<unsigned long long>(file.second));
        }
    }
}

void PrintSummary(const Session& session, const Plan& plan, const std::vector<RunReport>& reports)
{
    const Options& o = session.options;
    if (!o.save.empty()) {
        std::fprintf(session.human, "\ncompiled target saved to %s\n", o.save.c_str());
    }
    if (!o.json) {
        return;
    }
    const DeviceInfo& device = session.device;
    Json summary;
    summary["ok"] = true;
    summary["exit_status"] = 0;
    summary["version"] = TARVO_VERSION;
    summary["library"] = session.plugin.path;
    summary["device"] = {{"requested_type", session.deviceType}, {"type", device.kind}, {"name", device.name},
        {"opencl_library", device.library}, {"fp16", device.fp16},
        {"precision", device.fp16 ? "native_half" : "fallback"}};
    summary["default_job"] = plan.defaultJob;
    summary["seed"] = (o.input.empty() ? Json(o.seed) : Json(nullptr));
    summary["saved_to"] = o.save.empty() ? Json(nullptr) : Json(o.save);
    summary["profile_file"] = o.profile.empty() ? Json(nullptr) : Json(o.profile);
    Json runs = Json::array();
    for (const auto& r : reports) {
        runs.push_back(ReportJson(r));
    }
    summary["runs"] = runs;
    std::printf("%s\n", JsonText(summary).c_str());
}

void PrintFailureJson(int status, const std::string& sentence)
{
    const Json summary = {{"ok", false}, {"exit_status", status}, {"error", sentence}};
    std::printf("%s\n", JsonText(summary).c_str());
}

} // namespace tarvo_run
