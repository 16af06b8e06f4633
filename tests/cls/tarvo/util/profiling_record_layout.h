// The profiling record's bytes assembled from the wire layout, independently
// of the code that writes them.
#ifndef TESTS_CLS_TARVO_UTIL_PROFILING_RECORD_LAYOUT_H
#define TESTS_CLS_TARVO_UTIL_PROFILING_RECORD_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util_test {

// One record as the layout describes it: little-endian integers at fixed
// offsets, the model name cut to 127 bytes in a zero-filled 128-byte field,
// then the label cut to 255 bytes and its zero byte.
inline std::vector<uint8_t> ExpectedProfilingRecord(const std::string& model, uint32_t modelId, uint64_t timeStamp,
    uint64_t duration, const std::string& label)
{
    const size_t cut = label.size() < 255 ? label.size() : 255;
    std::vector<uint8_t> record(160 + cut + 1, 0);
    auto put = [&record](size_t offset, uint64_t value, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            record[offset + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFU);
        }
    };
    put(0, modelId, 4);
    put(4, 5, 4);
    put(8, timeStamp, 8);
    put(16, duration, 8);
    for (size_t i = 0; i < model.size() && i < 127; ++i) {
        record[24 + i] = static_cast<uint8_t>(model[i]);
    }
    put(152, cut + 1, 4);
    for (size_t i = 0; i < cut; ++i) {
        record[160 + i] = static_cast<uint8_t>(label[i]);
    }
    return record;
}

} // namespace util_test

#endif // TESTS_CLS_TARVO_UTIL_PROFILING_RECORD_LAYOUT_H
