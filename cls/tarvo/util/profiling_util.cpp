/*
 * Builds a fixed header and a label on the stack, joins them in one heap block and hands that to
 * the trace engine, whose result is ignored. Over-long names are cut rather than rejected, so the
 * block never outgrows PROFILING_RECORD_MAX.
 */
#include "cls/tarvo/util/profiling_util.h"

#include <cstdlib>
#include <cstring>

#include "bounds_safe.h"
#include "infra/log/vexa_log.h"
#include "trace_engine.h"

namespace tarvo {

namespace {

// Byte by byte, so the record reads the same whatever the host's byte order.
template <typename T>
void StoreLittleEndian(uint8_t* dest, T value)
{
    // Lowest byte first: a uint32_t 0x0102 is stored as 02 01 00 00.
    for (size_t i = 0; i < sizeof(T); ++i) {
        dest[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8U * i));
    }
}

// Appends up to what fits of text to label, keeping room for its NUL.
size_t AppendCut(uint8_t* label, size_t used, const char* text, size_t length)
{
    // Callers keep used at or below PROFILING_LABEL_MAX, so this cannot wrap. With 250 used, a
    // 10-byte text is cut to 5 and later appends copy nothing.
    size_t room = PROFILING_LABEL_MAX - used;
    size_t n = length < room ? length : room;
    memcpy(label + used, text, n);
    return used + n;
}

} // namespace

void ProfilingUtil::WriteProfiling(std::string modelName, unsigned int modelId, std::shared_ptr<OpExecutor> op,
    unsigned long timeStamp, unsigned long duration)
{
    VEXA_CHECK_NOTNULL_VOID(AI_LOG_WARN, op);

    // Zeroing matters: bytes 156 to 159 and the unused tail of the name field are not written
    // later.
    uint8_t fixed[PROFILING_FIXED_SIZE] = {0};
    StoreLittleEndian<uint32_t>(fixed + 0, modelId);
    StoreLittleEndian<uint32_t>(fixed + 4, PROFILING_RECORD_KIND);
    StoreLittleEndian<uint64_t>(fixed + 8, timeStamp);
    StoreLittleEndian<uint64_t>(fixed + 16, duration);
    // At most 127 bytes, which leaves a NUL before the label size at offset 152.
    const size_t nameLength = modelName.size() < PROFILING_MODEL_NAME_FIELD - 1 ? modelName.size()
                                                                                : PROFILING_MODEL_NAME_FIELD - 1;
    memcpy(fixed + 24, modelName.data(), nameLength);

    uint8_t label[PROFILING_LABEL_MAX + 1] = {0};
    const zu::OpDesc* desc = op->OpDesc();
    const std::string& name = desc->GetName();
    const std::string& type = desc->GetType();
    size_t length = AppendCut(label, 0, name.data(), name.size());
    length = AppendCut(label, length, "(", 1);
    length = AppendCut(label, length, type.data(), type.size());
    length = AppendCut(label, length, ")", 1);
    // Counts the NUL: "conv" and "Conv2D" give 12 characters, so 13 here and a 173-byte record.
    const size_t labelSize = length + 1;
    StoreLittleEndian<uint32_t>(fixed + 152, static_cast<uint32_t>(labelSize));

    void* profData = malloc(PROFILING_RECORD_MAX);
    VEXA_CHECK_TRUE_VOID(AI_LOG_WARN, profData != nullptr);
    uint8_t* block = static_cast<uint8_t*>(profData);
    if (memcpy_s(block, PROFILING_FIXED_SIZE, fixed, PROFILING_FIXED_SIZE) != 0 ||
        memcpy_s(block + PROFILING_FIXED_SIZE, labelSize, label, labelSize) != 0) {
        TARVO_LOGE("memcpy_s fail");
        free(profData);
        return;
    }
    (void)Orvel::ProFiling::TraceEngine::Instance().WriteTlv(PROFILING_TLV_TAG,
        static_cast<unsigned int>(PROFILING_FIXED_SIZE + labelSize), profData);
    free(profData);
}

} // namespace tarvo
