// Reading what the trace engine wrote: TLV items (tag u32 LE, length u32 LE,
// value bytes) and the profiling records (tag 12) among them.
#ifndef TOOLS_COMMON_TRACE_READER_H
#define TOOLS_COMMON_TRACE_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/common/json_text.h"

namespace tarvo_tools {

constexpr uint32_t PROFILING_RECORD_TAG = 12;

struct TraceItem {
    uint32_t tag = 0;
    std::vector<uint8_t> value;
    size_t offset = 0; // of the item's header in the file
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
    double medianUs = 0.0;
};

// Errors are one sentence without its final period, so callers can put
// their own context in front.

// Splits a whole file's bytes into items; a truncated item is an error.
// An empty file holds no items and is valid.
bool ParseTraceItems(const uint8_t* data, size_t size, std::vector<TraceItem>& items, std::string& error);
bool ReadTraceFile(const std::string& path, std::vector<TraceItem>& items, std::string& error);
// Decodes one tag-12 item's value; malformed layouts are errors. Strict: a
// record kind other than 5, a nonzero reserved field or nonzero bytes after
// the model name's zero byte are rejected too, since the layout is fixed and
// such bytes mean the record was not written by the plug-in as it is now.
bool DecodeProfilingRecord(const std::vector<uint8_t>& value, ProfilingRecord& record, std::string& error);
// The same on `size` bytes at `value`; a size outside the records' range is
// refused without reading them.
bool DecodeProfilingRecord(const uint8_t* value, size_t size, ProfilingRecord& record, std::string& error);
// Decodes every tag-12 item, in file order, and counts the items of other
// tags by tag. The error names the item (index from 1) and its byte offset.
bool CollectProfilingRecords(const std::vector<TraceItem>& items, std::vector<ProfilingRecord>& records,
    std::map<uint32_t, uint64_t>& otherTags, std::string& error);
// ReadTraceFile and CollectProfilingRecords in one, with the same results
// and messages (each after "PATH: "), reading the file in windows: memory
// is the records kept, whatever the file's size.
bool ReadProfilingRecords(const std::string& path, std::vector<ProfilingRecord>& records,
    std::map<uint32_t, uint64_t>& otherTags, std::string& error);
// Per-op statistics, largest total first (ties by label). Totals saturate
// at the largest u64; the mean is computed in double.
std::vector<OpStats> SummariseByOp(const std::vector<ProfilingRecord>& records);
// One row per op, times in microseconds; "no profiling records" when empty.
// Control bytes and bytes that are not UTF-8 are shown as \xNN.
void PrintOpTable(std::FILE* out, const std::vector<OpStats>& stats);
// The text as PrintOpTable shows it.
std::string PrintableText(const std::string& bytes);
// The machine forms (trace_formats.cpp), text in the tools' one JSON rule
// (json_text.h: bytes that are not UTF-8 become U+FFFD).
//
// Chrome trace events as one JSON document: a complete event ("ph":"X") per
// record, starting at time stamp - duration (a record's time stamp is taken
// after its launch finished; 0 if the duration is larger), with pid the
// model id and tid a number per op type (1 on, by type name); metadata
// events name each process after its model ("process_name") and each
// thread after its op type ("thread_name"), so a viewer shows names.
std::string ChromeTraceJson(const std::vector<ProfilingRecord>& records);
// The per-op table as a JSON array of objects (op, type, count, total_us,
// median_us, mean_us, min_us, max_us), in table order.
Json OpTableJson(const std::vector<OpStats>& stats);
// The same as CSV (RFC 4180: a header line, fields with a comma, quote or
// line break quoted, quotes doubled).
std::string OpTableCsv(const std::vector<OpStats>& stats);
// The op type of a label "name(type)": the text inside the last
// parentheses, or the whole label without them.
std::string OpType(const std::string& label);

} // namespace tarvo_tools

#endif // TOOLS_COMMON_TRACE_READER_H
