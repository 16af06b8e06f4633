// For calls that may wait for ever on a FIFO: the call runs on a thread of
// its own, and one still inside after the deadline is released, so the test
// reports the wait instead of hanging.
#ifndef TESTS_CLS_TARVO_RETURNS_IN_TIME_H
#define TESTS_CLS_TARVO_RETURNS_IN_TIME_H

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace tarvo_test {

// True when `call` returned within `deadline`. Otherwise `release` is called
// until it does (it opens the FIFO's other end, for instance), then false.
inline bool ReturnsInTime(std::chrono::milliseconds deadline, const std::function<void()>& call,
    const std::function<void()>& release)
{
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool returned = done;
    while (!done) {
        release();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.join();
    return returned;
}

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_RETURNS_IN_TIME_H
