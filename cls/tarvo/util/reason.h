// Why a step failed, in the user's terms, beside the step's own message: the
// node's name and type, the tensor's index, the OpenCL error by name, sizes
// against the device's limits, what the platform offers. Every such line of
// the plug-in goes through TARVO_REASON, so they read and rank alike.
//
// One line at info level: a failure logs the same warnings and errors as
// before, and their counts hold. It formats into the logger's own buffer and
// allocates nothing, so it is safe where memory ran out and cannot throw.
#ifndef TARVO_REASON_H
#define TARVO_REASON_H

#include "infra/log/vexa_log.h"

#define TARVO_REASON(fmt, ...) TARVO_LOGI(fmt, ##__VA_ARGS__)

// The failed checks of vexa_log.h, their message unchanged, with the reason
// right behind it.
#define TARVO_CHECK_TRUE_BECAUSE(level, cond, fmt, ...)                                  \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#cond), "false, return FAIL."); \
            TARVO_REASON(fmt, ##__VA_ARGS__);                                            \
            return ::vexa::FAILURE;                                                      \
        }                                                                                \
    } while (0)

#define TARVO_CHECK_TRUE_RET_BECAUSE(level, cond, ret, fmt, ...)                                   \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#cond), "false, return %s.", #ret);        \
            TARVO_REASON(fmt, ##__VA_ARGS__);                                                      \
            return ret;                                                                            \
        }                                                                                          \
    } while (0)

#define TARVO_CHECK_NOTNULL_BECAUSE(level, ptr, fmt, ...)                               \
    do {                                                                                \
        if ((ptr) == nullptr) {                                                         \
            VEXA_CHECK_LOG_(level, VEXA_QUOTE_LITERAL_(#ptr), "null, return FAIL."); \
            TARVO_REASON(fmt, ##__VA_ARGS__);                                           \
            return ::vexa::FAILURE;                                                     \
        }                                                                               \
    } while (0)

// "%s (%d)" arguments of an OpenCL status: its name, then its number (the
// user includes opencl_errors.h).
#define TARVO_CL_STATUS(err) ::tarvo::OpenclErrorName(err), static_cast<int>(err)

#endif // TARVO_REASON_H
