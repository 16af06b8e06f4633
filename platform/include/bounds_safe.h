// Bounded memory and string functions of the platform.
#ifndef PLATFORM_BOUNDS_SAFE_H
#define PLATFORM_BOUNDS_SAFE_H

#include <stdarg.h>
#include <stddef.h>

#ifndef PLATFORM_EXPORT
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

// Results of memcpy_s, memset_s and strcpy_s. On any non-zero result the
// destination is left exactly as it was.
#define BOUNDS_SAFE_OK 0
#define BOUNDS_SAFE_EINVAL 22   // null pointer, destMax 0 or destMax above the limit
#define BOUNDS_SAFE_ERANGE 34   // count (or the string) does not fit in destMax
#define BOUNDS_SAFE_EOVERLAP 54 // source and destination overlap

// Largest destMax accepted by the string functions and by the memory functions.
#define BOUNDS_SAFE_STRING_MAX ((size_t)256 * 1024 * 1024)
#define BOUNDS_SAFE_MEMORY_MAX ((size_t)-1 / 2)

#ifdef __cplusplus
extern "C" {
#endif

PLATFORM_EXPORT int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
PLATFORM_EXPORT int memset_s(void* dest, size_t destMax, int c, size_t count);
// Needs strlen(src) < destMax.
PLATFORM_EXPORT int strcpy_s(char* dest, size_t destMax, const char* src);

// Writes at most `count` characters and the terminator; needs count < destMax.
// Returns the number of characters written, or -1 when the text is longer
// than `count` (dest then holds the first `count` characters, terminated),
// when formatting fails (dest[0] is then 0), or when the arguments are refused
// (null dest or format, destMax 0 or above the limit, count >= destMax; dest
// is then untouched).
PLATFORM_EXPORT int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
PLATFORM_EXPORT int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_BOUNDS_SAFE_H
