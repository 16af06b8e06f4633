// Message convention of the whole system: "<file> <function>(<line>)::" and
// the message in double quotes. Failed checks log the tested expression, in
// quotes, and one of four fixed endings, with the tag "INFRA".
#ifndef VEXA_LOG_H
#define VEXA_LOG_H

#include "infra/common/vexa_types.h"
#include "infra/log/ai_log.h"

#ifdef __FILE_NAME__
#define VEXA_FILE_NAME __FILE_NAME__
#else
#define VEXA_FILE_NAME vexa::BaseName(__FILE__)
namespace vexa {
constexpr const char* BaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}
} // namespace vexa
#endif

#define VEXA_LOG_PRINT(level, tag, fmt, ...) \
    AI_Log_Print(level, tag, "%s %s(%d)::\"" fmt "\"", VEXA_FILE_NAME, __func__, __LINE__, ##__VA_ARGS__)

#define TARVO_LOGD(fmt, ...) VEXA_LOG_PRINT(AI_LOG_DEBUG, "TARVO", fmt, ##__VA_ARGS__)
#define TARVO_LOGI(fmt, ...) VEXA_LOG_PRINT(AI_LOG_INFO, "TARVO", fmt, ##__VA_ARGS__)
#define TARVO_LOGW(fmt, ...) VEXA_LOG_PRINT(AI_LOG_WARN, "TARVO", fmt, ##__VA_ARGS__)
#define TARVO_LOGE(fmt, ...) VEXA_LOG_PRINT(AI_LOG_ERROR, "TARVO", fmt, ##__VA_ARGS__)

#define INFRA_LOGD(fmt, ...) VEXA_LOG_PRINT(AI_LOG_DEBUG, "INFRA", fmt, ##__VA_ARGS__)
#define INFRA_LOGI(fmt, ...) VEXA_LOG_PRINT(AI_LOG_INFO, "INFRA", fmt, ##__VA_ARGS__)
#define INFRA_LOGW(fmt, ...) VEXA_LOG_PRINT(AI_LOG_WARN, "INFRA", fmt, ##__VA_ARGS__)
#define INFRA_LOGE(fmt, ...) VEXA_LOG_PRINT(AI_LOG_ERROR, "INFRA", fmt, ##__VA_ARGS__)

// Turns the already stringized expression into a quoted, escaped literal, so
// the message shows "expr" with its quotes (and inner quotes as \").
#define VEXA_QUOTE_LITERAL_(literal) #literal

// Logs the failed-check message. exprLiteral is the quoted expression text.
#define VEXA_CHECK_LOG_(level, exprLiteral, ending, ...)                                                   \
    AI_Log_Print(level, "INFRA", "%s %s(%d)::" exprLiteral " \"" ending "\"", VEXA_FILE_NAME, __func__, \
        __LINE__, ##__VA_ARGS__)

// The expression is stringized here, at the first level, so macros inside it
// (ROLE, for instance) show as written, not expanded.

// Empty pointer or handle: "ptr" "null, return FAIL.", returns vexa::FAILURE.
#define VEXA_CHECK_NOTNULL(level, ptr)                                                     \
    do {                                                                                   \
        if ((ptr) == nullptr) {                                                            \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#ptr), "null, return FAIL.");     \
            return ::vexa::FAILURE;                                                        \
        }                                                                                  \
    } while (0)

// Empty pointer or handle with the caller's own failure value.
#define VEXA_CHECK_NOTNULL_RET(level, ptr, ret)                                            \
    do {                                                                                   \
        if ((ptr) == nullptr) {                                                            \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#ptr), "null, return FAIL.");     \
            return ret;                                                                    \
        }                                                                                  \
    } while (0)

// Empty pointer or handle in an operation without result.
#define VEXA_CHECK_NOTNULL_VOID(level, ptr)                                                \
    do {                                                                                   \
        if ((ptr) == nullptr) {                                                            \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#ptr), "null, return FAIL.");     \
            return;                                                                        \
        }                                                                                  \
    } while (0)

// False condition: "cond" "false, return FAIL.", returns vexa::FAILURE.
#define VEXA_CHECK_TRUE(level, cond)                                                       \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#cond), "false, return FAIL.");   \
            return ::vexa::FAILURE;                                                        \
        }                                                                                  \
    } while (0)

// False condition: "cond" "false, return %s." naming the value returned.
#define VEXA_CHECK_TRUE_RET(level, cond, ret)                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#cond), "false, return %s.", #ret); \
            return ret;                                                                    \
        }                                                                                  \
    } while (0)

// False condition in an operation without result: "cond" "false, return.".
#define VEXA_CHECK_TRUE_VOID(level, cond)                                                  \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#cond), "false, return.");        \
            return;                                                                        \
        }                                                                                  \
    } while (0)

#endif // VEXA_LOG_H
