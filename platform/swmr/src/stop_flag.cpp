#include "kel/swmr/stop_flag.hpp"

namespace kel::swmr {

void StopFlag::wait() const {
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

}  // namespace kel::swmr
