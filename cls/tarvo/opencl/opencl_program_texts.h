// The OpenCL C program texts, embedded into the library at build time from
// the .cl files under cl/.
#ifndef TARVO_OPENCL_PROGRAM_TEXTS_H
#define TARVO_OPENCL_PROGRAM_TEXTS_H

#include <cstddef>

namespace tarvo {

struct OpenclProgramText {
    const char* name; // program name, e.g. "upsample"
    const char* text; // the OpenCL C text, not NUL-terminated
    size_t size;      // bytes of text
};

inline constexpr size_t OPENCL_PROGRAM_TEXT_COUNT = 3;
// In program-name order; constant-initialised, so usable during load.
extern const OpenclProgramText OPENCL_PROGRAM_TEXTS[OPENCL_PROGRAM_TEXT_COUNT];

// Build option for devices without cl_khr_fp16: the same texts then keep
// half-precision storage but compute through float.
inline constexpr char OPENCL_HALF_FALLBACK_OPTION[] = "-DTARVO_HALF_FALLBACK";

} // namespace tarvo

#endif // TARVO_OPENCL_PROGRAM_TEXTS_H
