/*
 * Answers parameter lookups from the process environment, comparing the key with each entry in
 * turn, and copies out the value or the caller's default only when it fits whole. Nothing is
 * cached, so each call searches the environment as it then stands.
 */
#include "sys_param.h"

#include <climits>
#include <cstring>

#include <unistd.h>

namespace {

constexpr char ENV_PREFIX[] = "SYSPARAM_";
constexpr size_t ENV_PREFIX_LEN = sizeof(ENV_PREFIX) - 1;

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// When `entry` is "SYSPARAM_<mangled key>=value", returns the value.
// Compared in place so a lookup never allocates.
const char* MatchEntry(const char* entry, const char* key)
{
    if (std::strncmp(entry, ENV_PREFIX, ENV_PREFIX_LEN) != 0) {
        return nullptr;
    }
    const char* e = entry + ENV_PREFIX_LEN;
    for (const char* k = key; *k != '\0'; ++k, ++e) {
        // Different keys can meet in one variable: "a.b" and "a-b" both look for SYSPARAM_a_b.
        const char expected = IsNameChar(*k) ? *k : '_';
        if (*e != expected) {
            return nullptr;
        }
    }
    // Requiring '=' here keeps key "a.b" from matching an entry that begins "SYSPARAM_a_bc=".
    return *e == '=' ? e + 1 : nullptr;
}

const char* FindSetting(const char* key)
{
    if (environ == nullptr) {
        return nullptr;
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* value = MatchEntry(*entry, key);
        if (value != nullptr) {
            return value;
        }
    }
    return nullptr;
}

} // namespace

extern "C" int GetParameter(const char* key, const char* def, char* value, unsigned int len)
{
    if (key == nullptr || key[0] == '\0' || value == nullptr || len == 0) {
        return -1;
    }
    const char* found = FindSetting(key);
    // A variable set to an empty string counts as found: the default is not used and the result is
    // 0.
    if (found == nullptr) {
        found = def;
    }
    if (found == nullptr) {
        return -2;
    }
    const size_t size = std::strlen(found);
    // Equality is refused because the NUL needs a byte too: "abc" needs len 4. The INT_MAX test
    // keeps the returned int from overflowing.
    if (size >= len || size > static_cast<size_t>(INT_MAX)) {
        return -3;
    }
    std::memcpy(value, found, size + 1);
    return static_cast<int>(size);
}
