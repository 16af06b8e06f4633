/*
 * Exposes setting, reading and locating the log-level registry through C-linkage functions, each
 * going through the singleton's Instance() in this module.
 */
#include "infra/log/log_level.h"

extern "C" VEXA_API bool TwinSetLevel(const char* name, AI_LogPriority level)
{
    return vexa::LogLevel::Instance().SetLogLevel(name, level);
}

extern "C" VEXA_API AI_LogPriority TwinGetLevel(const char* name)
{
    return vexa::LogLevel::Instance().GetLogLevel(name);
}

extern "C" VEXA_API const void* TwinRegistryAddress()
{
    return &vexa::LogLevel::Instance();
}
