// Releases a set of threads together, so that their first steps race.
#ifndef TESTS_CLS_TARVO_CONCURRENCY_BARRIER_H
#define TESTS_CLS_TARVO_CONCURRENCY_BARRIER_H

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tarvo_test {

class Barrier {
public:
    explicit Barrier(size_t count) : left_(count) {}
    void ArriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ == 0) {
            open_.notify_all();
            return;
        }
        open_.wait(lock, [this] { return left_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable open_;
    size_t left_;
};

} // namespace tarvo_test

#endif // TESTS_CLS_TARVO_CONCURRENCY_BARRIER_H
