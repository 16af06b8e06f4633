// Allocation failures on demand for one test program: this header replaces the
// global allocation functions, so include it in exactly one source file of it.
// The non-throwing new fails while NoMemory(Fail::NOTHROW_NEW) is alive; the
// throwing new fails once, on the first allocation after
// NoMemory(Fail::NEXT_THROWING_NEW) is made. Both sit on malloc so that every
// new meets its own delete under the sanitizers.
#ifndef TESTS_CLS_TARVO_ALLOC_FAILURE_SWITCH_H
#define TESTS_CLS_TARVO_ALLOC_FAILURE_SWITCH_H

#include <atomic>
#include <cstdlib>
#include <new>

namespace tarvo_test {

inline std::atomic<bool> g_failNothrowNew{false};
inline std::atomic<bool> g_failNextThrowingNew{false};

enum class Fail { NOTHROW_NEW, NEXT_THROWING_NEW };

class NoMemory {
public:
    explicit NoMemory(Fail how = Fail::NOTHROW_NEW)
    {
        (how == Fail::NOTHROW_NEW ? g_failNothrowNew : g_failNextThrowingNew) = true;
    }
    ~NoMemory()
    {
        g_failNothrowNew = false;
        g_failNextThrowingNew = false;
    }
    NoMemory(const NoMemory&) = delete;
    NoMemory& operator=(const NoMemory&) = delete;
};

} // namespace tarvo_test

void* operator new(std::size_t size)
{
    if (tarvo_test::g_failNextThrowingNew.exchange(false)) {
        throw std::bad_alloc();
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (tarvo_test::g_failNothrowNew.load()) {
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

// The compiler sees new and free() meet once these are inlined; they are a pair here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // TESTS_CLS_TARVO_ALLOC_FAILURE_SWITCH_H
