// Element types and memory layouts of tensors. The numeric values are part of
// the plug-in ABI and of the saved graph format: never renumber them.
#ifndef ZU_TYPES_H
#define ZU_TYPES_H

#include <cstdint>

namespace zu {

enum DataType : int32_t {
    DT_FLOAT = 0,
    DT_FLOAT16 = 1,
    DT_INT8 = 2,
    DT_INT32 = 3,
    DT_UINT8 = 4,
    DT_INT16 = 6,
    DT_UINT16 = 7,
    DT_UINT32 = 8,
    DT_INT64 = 9,
    DT_UINT64 = 10,
    DT_DOUBLE = 11,
    DT_BOOL = 12,
    DT_UNDEFINED = 17,
};

enum Format : int32_t {
    FORMAT_NCHW = 0,
    FORMAT_NHWC = 1,
    FORMAT_ND = 2,
    FORMAT_RESERVED = 40,
};

} // namespace zu

#endif // ZU_TYPES_H
