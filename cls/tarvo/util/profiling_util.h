// One fixed-layout timing record per op run, handed to the platform's trace
// engine as a TLV item with tag 12. The layout is a wire format: little-endian,
// 160 fixed bytes then the NUL-terminated "name(type)" label.
#ifndef TARVO_UTIL_PROFILING_UTIL_H
#define TARVO_UTIL_PROFILING_UTIL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cls/tarvo/execute/op_executor/op_executor.h"

namespace tarvo {

constexpr unsigned int PROFILING_TLV_TAG = 12;
constexpr uint32_t PROFILING_RECORD_KIND = 5;
constexpr size_t PROFILING_FIXED_SIZE = 160;
constexpr size_t PROFILING_MODEL_NAME_FIELD = 128;
constexpr size_t PROFILING_LABEL_MAX = 255;
constexpr size_t PROFILING_RECORD_MAX = PROFILING_FIXED_SIZE + PROFILING_LABEL_MAX + 1;

class ProfilingUtil {
public:
    static void WriteProfiling(std::string modelName, unsigned int modelId, std::shared_ptr<OpExecutor> op,
        unsigned long timeStamp, unsigned long duration);

    ProfilingUtil() = delete;
};

} // namespace tarvo

#endif // TARVO_UTIL_PROFILING_UTIL_H
