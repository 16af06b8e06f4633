// Reading what the trace engine wrote: TLV items (tag u32 LE, length u32 LE,
// value bytes) and the profiling records (tag 12) among them.
#ifndef TOOLS_COMMON_TRACE_READER_H
#define TOOLS_COMMON_TRACE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvo_tools {

constexpr uint32_t PROFILING_RECORD_TAG = 12;

struct TraceItem {
    uint32_t tag = 0;
    std::vector<uint8_t> value;
};

struct ProfilingRecord {
    uint32_t modelId = 0;
    uint32_t kind = 0;
    uint64_t timeStampUs = 0; // wall clock when the launch's times were read
    uint64_t durationUs = 0;
    std::string modelName;
    std::string opLabel;      // "name(type)"
};

struct OpStats {
    std::string opLabel;
    uint64_t count = 0;
    uint64_t totalUs = 0;
    double meanUs = 0.0;
    uint64_t minUs = 0;
    uint64_t maxUs = 0;
};

// Splits a whole file's bytes into items; a truncated item is an error.
bool ParseTraceItems(const uint8_t* data, size_t size, std::vector<TraceItem>& items, std::string& error);
bool ReadTraceFile(const std::string& path, std::vector<TraceItem>& items, std::string& error);
// Decodes one tag-12 item's value; malformed layouts are errors.
bool DecodeProfilingRecord(const std::vector<uint8_t>& value, ProfilingRecord& record, std::string& error);
// Per-op statistics, largest total first (ties by label).
std::vector<OpStats> SummariseByOp(const std::vector<ProfilingRecord>& records);
void PrintOpTable(std::FILE* out, const std::vector<OpStats>& stats);
// Chrome trace events ("ph":"X") as one JSON document.
std::string ChromeTraceJson(const std::vector<ProfilingRecord>& records);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_TRACE_READER_H
