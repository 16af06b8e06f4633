// Counting allocator for the allocation-failure sweep: replaces every global
// allocation function of the program (include it in exactly one source file).
// While a kind of allocation is being counted, the k-th allocation of that kind
// fails: the non-throwing forms return null, the throwing forms throw
// std::bad_alloc. Everything sits on malloc/free so that each new meets its
// own delete under the sanitizers.
#ifndef TESTS_CLS_TARVO_SWEEP_ALLOC_SWEEP_ALLOCATOR_H
#define TESTS_CLS_TARVO_SWEEP_ALLOC_SWEEP_ALLOCATOR_H

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_sweep {

enum class Kind : int { NONE = 0, NOTHROW = 1, THROWING = 2 };

inline std::atomic<int> g_counted{0};           // the Kind counted right now
inline std::atomic<unsigned long> g_count{0};   // allocations of that kind since Arm
inline std::atomic<unsigned long> g_failAt{0};  // 0: none fails
inline std::atomic<int> g_fallenIn{-1};         // the step that was current when it failed
inline std::atomic<int> g_step{-1};
// Throwing allocations made by code of this loaded object are not counted
// (the fake driver's bookkeeping: a real driver does not throw into us).
inline std::atomic<void*> g_uncountedObject{nullptr};

// The loaded object (file name) whose code asked for the allocation that
// failed, looking through the C++ library's own frames; null when unknown.
inline std::atomic<const char*> g_failedIn{nullptr};

// Starts a new count; the allocation number failAt (1-based) will fail.
inline void Arm(unsigned long failAt)
{
    g_count = 0;
    g_failAt = failAt;
    g_fallenIn = -1;
    g_failedIn = nullptr;
    g_counted = 0;
}

// Counting goes on only between Resume and Pause, so the test's own
// allocations between the plug-in's calls are neither counted nor failed.
inline void Resume(Kind kind, int step)
{
    g_step = step;
    g_counted = static_cast<int>(kind);
}

inline void Pause()
{
    g_counted = 0;
}

inline bool Reached()
{
    return g_fallenIn.load() >= 0;
}

inline bool ShouldFail(Kind kind)
{
    if (g_counted.load(std::memory_order_relaxed) != static_cast<int>(kind)) {
        return false;
    }
    const unsigned long n = ++g_count;
    if (n != g_failAt.load()) {
        return false;
    }
    g_fallenIn = g_step.load();
    return true;
}

inline void* Plain(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}


inline void NoteWhoAsked(const void* caller)
{
    const int counted = g_counted.exchange(0); // backtrace may allocate
    void* frames[48];
    const int depth = backtrace(frames, 48);
    const char* owner = nullptr;
    bool seenCaller = false;
    for (int i = 0; i < depth; ++i) {
        seenCaller = seenCaller || frames[i] == caller;
        Dl_info info{};
        if (!seenCaller || dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) {
            continue;
        }
        const char* name = info.dli_fname;
        bool cxxLibrary = false;
        for (const char* c = name; *c != '\0'; ++c) {
            cxxLibrary = cxxLibrary || (c[0] == 's' && c[1] == 't' && c[2] == 'd' && c[3] == 'c' && c[4] == '+');
        }
        if (!cxxLibrary) {
            owner = name;
            break;
        }
    }
    g_failedIn = owner;
    g_counted = counted;
}

inline bool FromUncountedObject(const void* caller)
{
    void* object = g_uncountedObject.load();
    Dl_info info{};
    return object != nullptr && dladdr(caller, &info) != 0 && info.dli_fbase == object;
}

inline void* Throwing(std::size_t size, const void* caller)
{
    if (g_counted.load(std::memory_order_relaxed) == static_cast<int>(Kind::THROWING) &&
        !FromUncountedObject(caller) && ShouldFail(Kind::THROWING)) {
        NoteWhoAsked(caller);
        throw std::bad_alloc();
    }
    void* p = Plain(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

inline void* Nothrow(std::size_t size) noexcept
{
    return ShouldFail(Kind::NOTHROW) ? nullptr : Plain(size);
}

} // namespace alloc_sweep

__attribute__((noinline)) void* operator new(std::size_t size)
{
    return alloc_sweep::Throwing(size, __builtin_return_address(0));
}

__attribute__((noinline)) void* operator new[](std::size_t size)
{
    return alloc_sweep::Throwing(size, __builtin_return_address(0));
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return alloc_sweep::Nothrow(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return alloc_sweep::Nothrow(size);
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

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif // TESTS_CLS_TARVO_SWEEP_ALLOC_SWEEP_ALLOCATOR_H
