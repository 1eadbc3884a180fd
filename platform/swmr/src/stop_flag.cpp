/*
 * Two kinds of stop flag. ThreadStopFlag wakes its waiters through a mutex and a condition
 * variable, while AtomicStopFlag polls its flag in one-millisecond sleeps. Both share wait, which
 * blocks until the flag is set.
 */
#include "kel/swmr/stop_flag.hpp"

#include <algorithm>
#include <thread>

namespace kel::swmr {

void StopFlag::wait() const {
    // Each timed wait returns false on timeout, so this loop ends only once the flag is set.
    while (!wait_for(std::chrono::hours(1))) {
    }
}

void ThreadStopFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void ThreadStopFlag::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool ThreadStopFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool ThreadStopFlag::wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

bool AtomicStopFlag::wait_for(std::chrono::nanoseconds timeout) const {
    constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag_) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return false;
        // Sleeping for at most the time left keeps the last slice from running past the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, slice));
    }
    return true;
}

}  // namespace kel::swmr
