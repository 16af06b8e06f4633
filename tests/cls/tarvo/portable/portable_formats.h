// The byte formats that leave the process: a saved compiled target of one
// fixed graph and a few profiling records. Built the same way on every
// architecture, so the outputs of two builds can be compared byte for byte.
#ifndef TESTS_CLS_TARVO_PORTABLE_PORTABLE_FORMATS_H
#define TESTS_CLS_TARVO_PORTABLE_PORTABLE_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

#include "trace_engine.h"

namespace portable {

// Inputs of one profiling record. The values reach into the top bit of every
// field and past the cut lengths, and the texts carry bytes above 0x7F, so a
// sign or width slip on either side shows in the bytes.
struct RecordCase {
    const char* what;
    std::string model;
    uint32_t modelId;
    std::string node;
    std::string type;
    uint64_t timeStamp;
    uint64_t duration;
};

std::vector<RecordCase> RecordCases();

// The record the trace engine receives for c; an item with tag 0 and no bytes
// when none (or more than one) arrived.
platform::TraceItem RecordOf(const RecordCase& c);

// Data (single precision) and Data (half) -> two resizes -> NetOutput, through
// Optimize and Compile, then SaveToBuffer. Empty on any failure (logged to
// stderr). The trans-op names come from process-wide counters: call it first
// in a fresh process to get the same names every run.
std::vector<uint8_t> SavedFixedTarget();

// Items framed as the trace file holds them: tag (u32 LE), length (u32 LE), bytes.
std::vector<uint8_t> FrameItems(const std::vector<platform::TraceItem>& items);

} // namespace portable

#endif // TESTS_CLS_TARVO_PORTABLE_PORTABLE_FORMATS_H
