#include "infra/log/log_level.h"

#include <cstring>

#include "infra/log/vexa_log.h"

namespace vexa {
namespace {

// Same length, same bytes; the length is measured once per lookup.
inline bool SameName(const std::string& stored, const char* name, size_t length)
{
    return stored.size() == length && memcmp(stored.data(), name, length) == 0;
}

// Built while the library loads, so it outlives every singleton created later.
const bool g_registryAtLoad = (LogLevel::Instance(), true);

} // namespace

LogLevel::~LogLevel()
{
    // Late messages of other exit-time destructors then see no rows instead
    // of freed names.
    count_.store(0, std::memory_order_seq_cst);
}

bool LogLevel::SetLogLevel(const char* name, AI_LogPriority level)
{
    if (name == nullptr) {
        VEXA_LOG_PRINT(AI_LOG_ERROR, "AI_LOG", "Module name is null, set log level fail.");
        return false;
    }
    if (static_cast<uint32_t>(level) >= 4U) {
        VEXA_LOG_PRINT(AI_LOG_ERROR, "AI_LOG", "Log level is illegal, set log level fail.");
        return false;
    }
    const size_t length = strlen(name);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t count = count_.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < count; ++i) {
        if (SameName(entries_[i].name, name, length)) {
            entries_[i].level.store(level, std::memory_order_relaxed);
            return true;
        }
    }
    if (count == MAX_MODULES) {
        // Safe under the mutex: readers never take it.
        VEXA_LOG_PRINT(AI_LOG_ERROR, "AI_LOG", "the modules specified custom log level is too much.");
        return false;
    }
    try {
        entries_[count].name.assign(name, length);
    } catch (...) {
        return false;
    }
    entries_[count].level.store(level, std::memory_order_relaxed);
    // The row is complete before the count makes it visible.
    count_.fetch_add(1, std::memory_order_seq_cst);
    return true;
}

AI_LogPriority LogLevel::GetLogLevel(const char* name) const
{
    if (name == nullptr) {
        VEXA_LOG_PRINT(AI_LOG_WARN, "AI_LOG", "Module name is null, Please check.");
        return AI_LOG_INFO;
    }
    const size_t length = strlen(name);
    const uint64_t count = count_.load(std::memory_order_acquire);
    for (uint64_t i = 0; i < count && i < MAX_MODULES; ++i) {
        if (SameName(entries_[i].name, name, length)) {
            return entries_[i].level.load(std::memory_order_relaxed);
        }
    }
    return AI_LOG_INFO;
}

} // namespace vexa

extern "C" VEXA_API bool AI_Log_SetLevel(const char* name, AI_LogPriority level)
{
    return vexa::LogLevel::Instance().SetLogLevel(name, level);
}

extern "C" VEXA_API AI_LogPriority AI_Log_GetLevel(const char* name)
{
    return vexa::LogLevel::Instance().GetLogLevel(name);
}
