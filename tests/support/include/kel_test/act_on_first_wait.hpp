#pragma once
// A stop flag that runs an action at the first wait made on it: the reader
// waiting on it has then looked once and found nothing to hand out yet.
#include <atomic>
#include <chrono>
#include <functional>

#include "kel/swmr/stop_flag.hpp"

namespace kel_test {

class ActOnFirstWait : public kel::swmr::StopFlag {
public:
    explicit ActOnFirstWait(std::function<void()> action) : action_(std::move(action)) {}
    void set() override { inner_.set(); }
    void clear() override { inner_.clear(); }
    bool is_set() const override { return inner_.is_set(); }
    bool wait_for(std::chrono::nanoseconds timeout) const override {
        if (!acted_.exchange(true)) action_();
        return inner_.wait_for(timeout);
    }
    bool acted() const { return acted_; }

private:
    std::function<void()> action_;
    mutable std::atomic<bool> acted_{false};
    kel::swmr::ThreadStopFlag inner_;
};

}  // namespace kel_test
