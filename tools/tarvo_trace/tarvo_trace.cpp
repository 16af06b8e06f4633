// tarvo-trace FILE [--chrome OUT.json]: reads the items the trace engine
// appended to FILE, prints the profiling records as a per-op table and, with
// --chrome, writes them as Chrome trace events.
// Exit status: 0 done, 1 the file cannot be read or is malformed (or OUT
// cannot be written), 2 wrong usage.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_version.h"
#include "tools/common/trace_reader.h"

namespace {

constexpr int EXIT_MALFORMED = 1;
constexpr int EXIT_USAGE = 2;

const char USAGE[] =
    "usage: tarvo-trace FILE [--chrome OUT.json]\n"
    "\n"
    "Reads the TLV items a profiled run appended to FILE (the file named by\n"
    "TRACE_ENGINE_FILE) and prints, per op label, the number of launches and\n"
    "their total, mean, minimum and maximum kernel time in microseconds,\n"
    "largest total first, with the models the records came from.\n"
    "\n"
    "options:\n"
    "  --chrome OUT.json  also write the records as Chrome trace events\n"
    "                     (chrome://tracing, Perfetto)\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "\n"
    "exit status: 0 done, 1 unreadable or malformed FILE or unwritable OUT,\n"
    "2 wrong usage\n";

int UsageError(const std::string& what)
{
    std::fprintf(stderr, "tarvo-trace: %s\n%s", what.c_str(), "usage: tarvo-trace FILE [--chrome OUT.json]\n");
    return EXIT_USAGE;
}

int Fail(const std::string& what)
{
    std::fprintf(stderr, "tarvo-trace: %s.\n", what.c_str());
    return EXIT_MALFORMED;
}

bool WriteFile(const std::string& path, const std::string& text, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        return false;
    }
    return true;
}

void PrintModels(const std::vector<tarvo_tools::ProfilingRecord>& records)
{
    std::map<std::pair<std::string, uint32_t>, uint64_t> models;
    for (const auto& r : records) {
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

void PrintSkipped(const std::map<uint32_t, uint64_t>& otherTags)
{
    uint64_t total = 0;
    std::string list;
    for (const auto& t : otherTags) {
        total += t.second;
        list += (list.empty() ? "" : ", ") + std::string("tag ") + std::to_string(t.first) + ": " +
            std::to_string(t.second);
    }
    if (total > 0) {
        std::printf("skipped %" PRIu64 " item%s with other tags (%s)\n", total, total == 1 ? "" : "s", list.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string file;
    std::string chrome;
    bool haveFile = false;
    bool haveChrome = false;
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!optionsDone && (arg == "-h" || arg == "--help")) {
            std::printf("%s", USAGE);
            return 0;
        }
        if (!optionsDone && arg == "--version") {
            std::printf("tarvo-trace %s\n", TARVO_VERSION);
            return 0;
        }
        if (!optionsDone && (arg == "--chrome" || arg.compare(0, 9, "--chrome=") == 0)) {
            if (haveChrome) {
                return UsageError("--chrome given twice");
            }
            if (arg == "--chrome") {
                if (i + 1 >= argc) {
                    return UsageError("--chrome needs a file name");
                }
                chrome = argv[++i];
            } else {
                chrome = arg.substr(9);
            }
            if (chrome.empty()) {
                return UsageError("--chrome needs a file name");
            }
            haveChrome = true;
            continue;
        }
        if (!optionsDone && arg == "--") {
            optionsDone = true;
            continue;
        }
        if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
            return UsageError("unknown option " + arg);
        }
        if (haveFile) {
            return UsageError("one trace file only (got " + file + " and " + arg + ")");
        }
        file = arg;
        haveFile = true;
    }
    if (!haveFile) {
        return UsageError("no trace file given");
    }

    std::vector<tarvo_tools::TraceItem> items;
    std::vector<tarvo_tools::ProfilingRecord> records;
    std::map<uint32_t, uint64_t> otherTags;
    std::string error;
    if (!tarvo_tools::ReadTraceFile(file, items, error)) {
        return Fail(error);
    }
    if (!tarvo_tools::CollectProfilingRecords(items, records, otherTags, error)) {
        return Fail(file + ": " + error);
    }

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
    if (haveChrome) {
        if (!WriteFile(chrome, tarvo_tools::ChromeTraceJson(records), error)) {
            return Fail(error);
        }
        std::printf("%swrote %zu Chrome trace event%s to %s\n", records.empty() ? "" : "\n", records.size(),
            records.size() == 1 ? "" : "s", chrome.c_str());
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        return Fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    }
    return 0;
}
