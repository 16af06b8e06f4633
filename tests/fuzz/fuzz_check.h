// A broken property aborts the run: libFuzzer keeps the input as a crash,
// and the replay test fails on it.
#ifndef TESTS_FUZZ_FUZZ_CHECK_H
#define TESTS_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                  \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n  ", __FILE__, \
                __LINE__, #cond);                                              \
            std::fprintf(stderr, __VA_ARGS__);                                 \
            std::fprintf(stderr, "\n");                                        \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

#endif // TESTS_FUZZ_FUZZ_CHECK_H
