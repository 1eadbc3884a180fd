#pragma once
// A stop flag: set by whoever ends a piece of work, tested and waited on by
// the work itself. Every wait of the SWMR layer wakes when its flag is set.
// ThreadStopFlag serves threads of one process; a flag shared between
// processes implements the same interface.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kel::swmr {

class StopFlag {
public:
    virtual ~StopFlag() = default;
    virtual void set() = 0;
    virtual void clear() = 0;
    virtual bool is_set() const = 0;
    // Waits until the flag is set or `timeout` has passed; true when set.
    virtual bool wait_for(std::chrono::nanoseconds timeout) const = 0;
    // Waits without limit until the flag is set.
    void wait() const;
};

// A flag for the threads of one process (mutex and condition variable).
class ThreadStopFlag final : public StopFlag {
public:
    void set() override;
    void clear() override;
    bool is_set() const override;
    bool wait_for(std::chrono::nanoseconds timeout) const override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

// A flag its owner keeps as an atomic (set from a signal watcher or another
// thread, which wake no one): waits look at it every millisecond.
class AtomicStopFlag final : public StopFlag {
public:
    explicit AtomicStopFlag(std::atomic<bool>& flag) : flag_(flag) {}
    void set() override { flag_ = true; }
    void clear() override { flag_ = false; }
    bool is_set() const override { return flag_; }
    bool wait_for(std::chrono::nanoseconds timeout) const override;

private:
    std::atomic<bool>& flag_;
};

}  // namespace kel::swmr
