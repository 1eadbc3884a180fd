#pragma once
// A point in a test sender's stream where it waits for the test: the sender
// calls arrive() there and waits until open(); the test waits until it has
// arrived (wait_arrived), acts on the peers (pauses a consumer, say) and
// opens it. What the sender sends after the point comes after the test's act.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kel_test {

class HoldPoint {
public:
    // The sender's side: waits until opened or `quit` is set (checked every 100 ms).
    void arrive(const std::atomic<bool>& quit) {
        std::unique_lock lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        while (!open_ && !quit) changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    // The test's side: false when the sender has not arrived within `timeout`.
    bool wait_arrived(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool arrived_ = false, open_ = false;
};

}  // namespace kel_test
