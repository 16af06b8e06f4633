// The process-wide logging entry points. Other modules of the process (the
// host among them) log and set levels through these exported functions.
#ifndef VEXA_AI_LOG_H
#define VEXA_AI_LOG_H

#include <cstdint>

#define VEXA_API __attribute__((visibility("default")))
#define VEXA_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

enum AI_LogPriority : int32_t {
    AI_LOG_DEBUG = 0,
    AI_LOG_INFO = 1,
    AI_LOG_WARN = 2,
    AI_LOG_ERROR = 3,
};

// Messages below the module's minimum level are dropped before any formatting.
VEXA_API void AI_Log_Print(AI_LogPriority level, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

VEXA_API bool AI_Log_SetLevel(const char* name, AI_LogPriority level);

VEXA_API AI_LogPriority AI_Log_GetLevel(const char* name);

} // extern "C"

#endif // VEXA_AI_LOG_H
