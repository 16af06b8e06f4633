// The profiling records for machines: Chrome trace events, and the per-op
// table as JSON and CSV.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/common/json_text.h"
#include "tools/common/trace_reader.h"

namespace tarvo_tools {

namespace {

// AsUtf8 runs first, so the search and the quoting see the same text that is written. Text without
// a special character is returned bare; a"b,c becomes "a""b,c".
std::string CsvField(const std::string& bytes)
{
    const std::string text = AsUtf8(bytes);
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char ch : text) {
        quoted += ch == '"' ? "\"\"" : std::string(1, ch);
    }
    return quoted + "\"";
}

std::string Decimal(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

} // namespace

// Takes the last opening parenthesis, so a name with parentheses of its own still yields the type:
// "a(b)(Add)" gives "Add". The final character must be ')', which keeps the length below from
// going negative; "f()" gives an empty type.
std::string OpType(const std::string& label)
{
    const size_t open = label.rfind('(');
    if (open == std::string::npos || label.empty() || label.back() != ')') {
        return label;
    }
    return label.substr(open + 1, label.size() - open - 2);
}

std::string ChromeTraceJson(const std::vector<ProfilingRecord>& records)
{
    std::map<std::string, int> threadOf; // op type -> tid
    for (const ProfilingRecord& r : records) {
        threadOf.emplace(OpType(r.opLabel), 0);
    }
    int next = 1;
    // Numbers are given only once every type is in the map, so they follow the sorted type names
    // and not the order of the records: Add and Conv get 1 and 2 even if Conv comes first.
    for (auto& entry : threadOf) {
        entry.second = next++;
    }
    Json events = Json::array();
    std::map<uint32_t, std::string> processes; // model id -> the first model name seen
    std::set<std::pair<uint32_t, int>> threads;
    for (const ProfilingRecord& r : records) {
        const int tid = threadOf[OpType(r.opLabel)];
        processes.emplace(r.modelId, r.modelName);
        threads.emplace(r.modelId, tid);
        // Unsigned subtraction would wrap, so the start is clamped: stamp 100 with duration 30
        // starts at 70, stamp 20 with duration 30 at 0.
        const uint64_t start = r.timeStampUs >= r.durationUs ? r.timeStampUs - r.durationUs : 0;
        events.push_back({{"name", r.opLabel}, {"ph", "X"}, {"ts", start}, {"dur", r.durationUs}, {"pid", r.modelId},
            {"tid", tid}, {"args", {{"model_name", r.modelName}, {"model_id", r.modelId}}}});
    }
    for (const auto& process : processes) {
        events.push_back({{"name", "process_name"}, {"ph", "M"}, {"pid", process.first}, {"tid", 0},
            {"args", {{"name", process.second}}}});
    }
    // The set holds each pair of model and type once, so a type used by two models is named under
    // both process ids with the same tid. Tids are unique in threadOf, so the inner search finds
    // exactly one match.
    for (const auto& thread : threads) {
        std::string type;
        for (const auto& entry : threadOf) {
            type = entry.second == thread.second ? entry.first : type;
        }
        events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", thread.first}, {"tid", thread.second},
            {"args", {{"name", type}}}});
    }
    const Json document = {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
    return JsonText(document, -1) + "\n";
}

Json OpTableJson(const std::vector<OpStats>& stats)
{
    Json table = Json::array();
    for (const OpStats& s : stats) {
        table.push_back({{"op", s.opLabel}, {"type", OpType(s.opLabel)}, {"count", s.count}, {"total_us", s.totalUs},
            {"median_us", s.medianUs}, {"mean_us", s.meanUs}, {"min_us", s.minUs}, {"max_us", s.maxUs}});
    }
    return table;
}

std::string OpTableCsv(const std::vector<OpStats>& stats)
{
    std::string csv = "op,type,count,total_us,median_us,mean_us,min_us,max_us\r\n";
    for (const OpStats& s : stats) {
        csv += CsvField(s.opLabel) + "," + CsvField(OpType(s.opLabel)) + "," + std::to_string(s.count) + "," +
               std::to_string(s.totalUs) + "," + Decimal(s.medianUs) + "," + Decimal(s.meanUs) + "," +
               std::to_string(s.minUs) + "," + std::to_string(s.maxUs) + "\r\n";
    }
    return csv;
}

} // namespace tarvo_tools
