/*
 * Passes events from the library's thread to one taking thread under one mutex and condition
 * variable. Updates count against the bound; connection changes never do. take marks its event in
 * hand until the next take, so drain can wait for it.
 */
#include "update_queue.hpp"

#include <utility>

namespace kel::pvwatch {

void UpdateQueue::push_update(PvUpdate update) { push({std::move(update), std::nullopt}); }

void UpdateQueue::push_connection(bool up) { push({PvUpdate{}, up}); }

void UpdateQueue::push(Event event) {
    bool woken = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        if (!event.connection) {
            // With a bound of 3 and 3 updates queued, a fourth update is counted and dropped,
            // while a connection change still goes in.
            if (updates_ >= bound_) {
                ++dropped_;
                return;
            }
            ++updates_;
        }
        // The taker waits only for an empty queue: a burst costs one wake-up.
        woken = events_.empty();
        events_.push_back(std::move(event));
    }
    if (woken) changed_.notify_all();
}

std::optional<UpdateQueue::Event> UpdateQueue::take() {
    std::unique_lock lock(mutex_);
    in_hand_ = false;
    changed_.notify_all();  // a drain may be waiting for the one handled
    changed_.wait(lock, [this] { return ended_ || !events_.empty(); });
    // Reached with an empty queue only once ended.
    if (events_.empty()) return std::nullopt;
    Event event = std::move(events_.front());
    events_.pop_front();
    if (!event.connection) --updates_;
    in_hand_ = true;
    return event;
}

void UpdateQueue::drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return events_.empty() && !in_hand_; });
}

void UpdateQueue::end() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

std::uint64_t UpdateQueue::take_dropped() {
    std::lock_guard lock(mutex_);
    return std::exchange(dropped_, 0);
}

}  // namespace kel::pvwatch
