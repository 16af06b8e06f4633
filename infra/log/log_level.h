// Per-module minimum log levels: at most 64 modules, read lock-free on every
// message, written under a mutex.
#ifndef VEXA_LOG_LEVEL_H
#define VEXA_LOG_LEVEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "infra/log/ai_log.h"

namespace vexa {

struct LogLevelEntry {
    std::string name;
    // Atomic because a level may be overwritten while a reader scans the row.
    std::atomic<AI_LogPriority> level{AI_LOG_INFO};
};

// The class keeps default visibility only so that the function-local registry
// and its guard are exported as weak data: every module of the process that
// carries this code then binds to one registry. Its operations stay internal.
class VEXA_API LogLevel {
public:
    static LogLevel& Instance()
    {
        static LogLevel instance;
        return instance;
    }

    VEXA_HIDDEN bool SetLogLevel(const char* name, AI_LogPriority level);
    VEXA_HIDDEN AI_LogPriority GetLogLevel(const char* name) const;

    static constexpr size_t MAX_MODULES = 64;

    VEXA_HIDDEN LogLevel() = default;
    VEXA_HIDDEN ~LogLevel();
    LogLevel(const LogLevel&) = delete;
    LogLevel& operator=(const LogLevel&) = delete;

private:
    std::mutex mutex_;
    LogLevelEntry entries_[MAX_MODULES];
    std::atomic<uint64_t> count_{0};
};

} // namespace vexa

#endif // VEXA_LOG_LEVEL_H
