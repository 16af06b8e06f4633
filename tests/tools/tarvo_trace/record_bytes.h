// Trace files written byte by byte from the record layout, for
// the reader and tool tests: item = tag (u32 LE), length (u32 LE), value;
// profiling record = model id u32, kind u32, time stamp u64, duration u64,
// model name in 128 bytes, label size u32, reserved u32, label + zero byte.
#ifndef TESTS_TOOLS_TARVO_TRACE_RECORD_BYTES_H
#define TESTS_TOOLS_TARVO_TRACE_RECORD_BYTES_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools/common/scratch_dir.h"

namespace tarvo_test {

using Bytes = std::vector<uint8_t>;

inline void PutLe(Bytes& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// Every field as written; the defaults give a well-formed record.
struct RecordFields {
    uint32_t modelId = 7;
    uint32_t kind = 5;
    uint64_t timeStampUs = 1700000000000000ULL;
    uint64_t durationUs = 250;
    std::string modelField = "m"; // zero-padded to 128 bytes; longer is cut
    std::string label = "conv1(ResizeBilinear)";
    int64_t labelSize = -1;       // -1: label length + 1
    uint32_t reserved = 0;
    bool labelZero = true;        // write the label's terminating zero byte
};

inline Bytes RecordValue(const RecordFields& f)
{
    Bytes out;
    PutLe(out, f.modelId, 4);
    PutLe(out, f.kind, 4);
    PutLe(out, f.timeStampUs, 8);
    PutLe(out, f.durationUs, 8);
    for (size_t i = 0; i < 128; ++i) {
        out.push_back(i < f.modelField.size() ? static_cast<uint8_t>(f.modelField[i]) : 0);
    }
    PutLe(out, f.labelSize >= 0 ? static_cast<uint64_t>(f.labelSize) : f.label.size() + 1, 4);
    PutLe(out, f.reserved, 4);
    out.insert(out.end(), f.label.begin(), f.label.end());
    if (f.labelZero) {
        out.push_back(0);
    }
    return out;
}

inline Bytes Item(uint32_t tag, const Bytes& value)
{
    Bytes out;
    PutLe(out, tag, 4);
    PutLe(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Concat(const std::vector<Bytes>& parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace tarvo_test

#endif // TESTS_TOOLS_TARVO_TRACE_RECORD_BYTES_H
