// System parameters of the platform.
#ifndef PLATFORM_SYS_PARAM_H
#define PLATFORM_SYS_PARAM_H

#ifndef PLATFORM_EXPORT
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Reads the parameter `key` into `value`, at most `len` bytes including the
// terminating NUL.
// On a build machine parameters come from the environment: "a.b-c" is
// SYSPARAM_a_b_c (every character other than an ASCII letter, digit or '_'
// becomes '_'). An absent parameter takes `def` when `def` is not null.
// Returns the length of the value written (>= 0), or
//   -1  bad argument: null key, empty key, null value buffer or len 0
//   -2  parameter absent and no default
//   -3  the value (or default) needs more than `len` bytes; `value` untouched
PLATFORM_EXPORT int GetParameter(const char* key, const char* def, char* value, unsigned int len);

#ifdef __cplusplus
} // extern "C"
#endif

#endif // PLATFORM_SYS_PARAM_H
