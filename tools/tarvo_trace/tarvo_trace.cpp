// tarvo-trace: the profiling records a profiled run left in a trace file, as
// a per-op table (for people, or as JSON or CSV) and as Chrome trace events.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_version.h"
#include "tools/common/cli.h"
#include "tools/common/file_bytes.h"
#include "tools/common/json_text.h"
#include "tools/common/trace_reader.h"

namespace {

// The same status also covers a --chrome file that can't be written. Both values are repeated as
// literals in the exit table in Help(), so a change here has to be made there too.
constexpr int EXIT_MALFORMED = 1;
constexpr int EXIT_USAGE = 2;

// Built on the first call and kept until the process ends, so the reference Trace passes to both
// MakeApp and ParseCommandLine stays valid.
const tarvo_tools::ToolHelp& Help()
{
    static const tarvo_tools::ToolHelp help = {
        "tarvo-trace",
        TARVO_VERSION,
        "tarvo-trace [OPTIONS] FILE",
        "Reads the TLV items a profiled run appended to FILE (the file named by TRACE_ENGINE_FILE, or tarvo-run "
        "--profile) and prints, per op label, the number of launches and their total, median, mean, minimum and "
        "maximum kernel time in microseconds, largest total first, with the models the records came from.",
        {
            {"tarvo-trace trace.bin", "the per-op table of a profiled run"},
            {"tarvo-trace --csv trace.bin > ops.csv", "the same table for a spreadsheet"},
            {"tarvo-trace --json --chrome trace.json trace.bin",
                "the table as JSON, and the records as a timeline for chrome://tracing or Perfetto"},
        },
        {
            {"TRACE_ENGINE_FILE", "read by the plug-in's trace engine, not by tarvo-trace: where a profiled run "
                                  "appends its items"},
        },
        {
            {0, "done"},
            {1, "FILE cannot be read or is malformed, or an output cannot be written"},
            {2, "bad usage"},
        },
    };
    return help;
}

// The sentence on stderr and, with --json, the one JSON object on stdout.
int Fail(bool json, int status, const std::string& sentence)
{
    std::fprintf(stderr, "tarvo-trace: %s\n", sentence.c_str());
    if (json) {
        tarvo_tools::PrintJsonError(status, sentence);
    }
    // Handed back unchanged, so a caller can report and leave in one statement: return Fail(...).
    return status;
}

// Counts records per (name, id) pair, so one name under two ids gives two entries. The map sorts
// by name, then id, whatever the order of the records. Three records of "net" with id 1 and one
// with id 2 print: models: "net" (id 1, 3 records), "net" (id 2, 1 record).
void PrintModels(const std::vector<tarvo_tools::ProfilingRecord>& records)
{
    std::map<std::pair<std::string, uint32_t>, uint64_t> models;
    for (const auto& r : records) {
        // A pair seen for the first time starts at zero, so its first record makes the count 1.
        ++models[{r.modelName, r.modelId}];
    }
    std::printf("model%s:", models.size() == 1 ? "" : "s");
    const char* separator = " ";
    for (const auto& m : models) {
        std::printf("%s\"%s\" (id %" PRIu32 ", %" PRIu64 " record%s)", separator,
            tarvo_tools::PrintableText(m.first.first).c_str(), m.first.second, m.second, m.second == 1 ? "" : "s");
        separator = ", ";
    }
    std::printf("\n");
}

// Prints nothing when no item was skipped. Counts of {3: 2, 7: 1} give: skipped 3 items with other
// tags (tag 3: 2, tag 7: 1).
void PrintSkipped(const std::map<uint32_t, uint64_t>& otherTags)
{
    uint64_t total = 0;
    std::string list;
    for (const auto& t : otherTags) {
        total += t.second;
        // The explicit std::string is needed: without it the + would have two character pointers
        // as operands and not compile.
        list += (list.empty() ? "" : ", ") + std::string("tag ") + std::to_string(t.first) + ": " +
            std::to_string(t.second);
    }
    if (total > 0) {
        std::printf("skipped %" PRIu64 " item%s with other tags (%s)\n", total, total == 1 ? "" : "s", list.c_str());
    }
}

// Groups the records as PrintModels does, but the names go in as recorded, without PrintableText.
tarvo_tools::Json Summary(const std::string& file, const std::vector<tarvo_tools::ProfilingRecord>& records,
    const std::map<uint32_t, uint64_t>& otherTags)
{
    std::map<std::pair<std::string, uint32_t>, uint64_t> byModel;
    for (const auto& r : records) {
        ++byModel[{r.modelName, r.modelId}];
    }
    tarvo_tools::Json models = tarvo_tools::Json::array();
    for (const auto& m : byModel) {
        models.push_back({{"name", m.first.first}, {"id", m.first.second}, {"records", m.second}});
    }
    // Starts as an object so that a trace with no other tags gives {} and not null. Object keys
    // must be strings, hence to_string on the tag below.
    tarvo_tools::Json skipped = tarvo_tools::Json::object();
    for (const auto& t : otherTags) {
        skipped[std::to_string(t.first)] = t.second;
    }
    return {{"file", file}, {"records", records.size()}, {"models", models}, {"other_tags", skipped},
        {"ops", tarvo_tools::OpTableJson(tarvo_tools::SummariseByOp(records))}};
}

// Parses, reads the whole trace, writes the --chrome file, then prints one of three reports. Each
// failure returns before any report is printed.
int Trace(int argc, char** argv)
{
    const tarvo_tools::ToolHelp& help = Help();
    std::unique_ptr<CLI::App> app = tarvo_tools::MakeApp(help);
    std::string file;
    std::string chrome;
    bool json = false;
    bool csv = false;
    app->add_option("FILE", file, "the trace file")->required();
    app->add_option("--chrome", chrome, "also write the records as Chrome trace events")->type_name("OUT.json");
    auto* jsonFlag = app->add_flag("--json", json, "print the models and the per-op table as one JSON object");
    auto* csvFlag = app->add_flag("--csv", csv, "print the per-op table as CSV, one row per op");
    jsonFlag->excludes(csvFlag);
    const int parsed = tarvo_tools::ParseCommandLine(*app, help, argc, argv, EXIT_USAGE, &tarvo_tools::PrintJsonError);
    // A negative result means carry on; anything else is already the exit status.
    if (parsed >= 0) {
        return parsed;
    }
    // Has to come before the write below, which would replace the input with its own timeline.
    if (tarvo_tools::SameFile(chrome, file)) {
        return Fail(json, EXIT_USAGE, tarvo_tools::WithHelpPointer("tarvo-trace",
            "--chrome would overwrite the trace file " + file + "; give it another name"));
    }

    std::vector<tarvo_tools::ProfilingRecord> records;
    std::map<uint32_t, uint64_t> otherTags;
    std::string error;
    if (!tarvo_tools::ReadProfilingRecords(file, records, otherTags, error)) {
        return Fail(json, EXIT_MALFORMED, error);
    }

    // Written before the report: with --json a failure here is the only
    // object on standard output.
    if (!chrome.empty()) {
        const std::string events = tarvo_tools::ChromeTraceJson(records);
        tarvo_tools::FileWriteError writeError;
        if (!tarvo_tools::WriteFileAtomically(chrome, events.data(), events.size(), writeError)) {
            return Fail(json, EXIT_MALFORMED, writeError.sentence);
        }
    }
    if (json) {
        std::printf("%s\n", tarvo_tools::JsonText(Summary(file, records, otherTags)).c_str());
    } else if (csv) {
        // Only the op table goes out here, so the rows stay uniform; models and skipped tags
        // appear in the other two forms. The "%s" keeps a percent sign in a label from being read
        // as a format.
        std::printf("%s", tarvo_tools::OpTableCsv(tarvo_tools::SummariseByOp(records)).c_str());
    } else {
        // A trace without records is not an error: the status stays 0, and PrintSkipped still
        // tells what other items the file held.
        if (records.empty()) {
            std::printf("%s: no profiling records\n", file.c_str());
        } else {
            std::printf("%s: %zu profiling record%s\n", file.c_str(), records.size(), records.size() == 1 ? "" : "s");
            PrintModels(records);
        }
        PrintSkipped(otherTags);
        if (!records.empty()) {
            std::printf("\n");
            tarvo_tools::PrintOpTable(stdout, tarvo_tools::SummariseByOp(records));
        }
    }
    if (!chrome.empty()) {
        // The machine forms own standard output.
        std::FILE* note = json || csv ? stderr : stdout;
        // The leading blank line sets the note apart from the op table, so it is left out when no
        // table was printed or the note goes to stderr.
        std::fprintf(note, "%swrote %zu Chrome trace event%s to %s\n", records.empty() || note == stderr ? "" : "\n",
            records.size(), records.size() == 1 ? "" : "s", chrome.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Trace runs while the arguments are evaluated, so all its printing is done before
    // FinishStandardOutput begins.
    return tarvo_tools::FinishStandardOutput("tarvo-trace", Trace(argc, argv), EXIT_MALFORMED);
}
