/*
 * Bounded copy, fill and format functions that check their arguments before the first write, so a
 * refused call leaves the destination untouched. The two copy functions share one overlap test,
 * and the string functions share one check of the destination. snprintf_s only packs its arguments
 * for vsnprintf_s, which does the formatting. No state is kept between calls.
 */
#include "bounds_safe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool Overlaps(const void* a, const void* b, size_t size)
{
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    // Subtracting the lower address from the higher keeps the unsigned distance from wrapping.
    // With addresses 100 and 104 the distance is 4, which overlaps for size 8 but not for size 4.
    return size > 0 && (x < y ? y - x < size : x - y < size);
}

bool BadStringDest(const char* dest, size_t destMax)
{
    return dest == nullptr || destMax == 0 || destMax > BOUNDS_SAFE_STRING_MAX;
}

} // namespace

extern "C" int memcpy_s(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == nullptr || src == nullptr || destMax == 0 || destMax > BOUNDS_SAFE_MEMORY_MAX) {
        return BOUNDS_SAFE_EINVAL;
    }
    if (count > destMax) {
        return BOUNDS_SAFE_ERANGE;
    }
    if (Overlaps(dest, src, count)) {
        return BOUNDS_SAFE_EOVERLAP;
    }
    if (count > 0) {
        std::memcpy(dest, src, count);
    }
    return BOUNDS_SAFE_OK;
}

extern "C" int memset_s(void* dest, size_t destMax, int c, size_t count)
{
    if (dest == nullptr || destMax == 0 || destMax > BOUNDS_SAFE_MEMORY_MAX) {
        return BOUNDS_SAFE_EINVAL;
    }
    if (count > destMax) {
        return BOUNDS_SAFE_ERANGE;
    }
    if (count > 0) {
        std::memset(dest, c, count);
    }
    return BOUNDS_SAFE_OK;
}

extern "C" int strcpy_s(char* dest, size_t destMax, const char* src)
{
    if (BadStringDest(dest, destMax) || src == nullptr) {
        return BOUNDS_SAFE_EINVAL;
    }
    // Scans at most destMax bytes of src: a longer string is refused unread.
    const size_t length = strnlen(src, destMax);
    // strnlen gives destMax when it met no terminator in that range, so there would be no room for
    // the NUL. With destMax 4, "abc" fits and "abcd" is refused.
    if (length == destMax) {
        return BOUNDS_SAFE_ERANGE;
    }
    if (Overlaps(dest, src, length + 1)) {
        return BOUNDS_SAFE_EOVERLAP;
    }
    std::memcpy(dest, src, length + 1);
    return BOUNDS_SAFE_OK;
}

extern "C" int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args)
{
    if (BadStringDest(dest, destMax) || format == nullptr || count >= destMax) {
        return -1;
    }
    const int n = std::vsnprintf(dest, count + 1, format, args);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    // n is the length the whole text would have had: with count 3, "abcd" gives 4 and is reported
    // as cut.
    if (static_cast<size_t>(n) > count) {
        return -1; // vsnprintf already cut it to count characters
    }
    return n;
}

extern "C" int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return n;
}
