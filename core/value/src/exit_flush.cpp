#include "kel/exit_flush.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "kel/env_setting.hpp"

namespace kel {

namespace {

const EnvSetting kExitFlush{"KEL_EXIT_FLUSH_MS", 2000, 0, kMostIntSetting};

using Clock = std::chrono::steady_clock;

// Set from a signal handler: lock-free atomics only.
std::atomic<Clock::rep> noted_at{0};  // 0: not noted
std::atomic<pid_t> noted_by{0};       // a forked child has not started its exit

}  // namespace

long exit_flush_ms() {
    try {
        return static_cast<long>(kExitFlush.read());
    } catch (const std::exception&) {
        return static_cast<long>(kExitFlush.fallback());
    }
}

void note_exit_start() noexcept {
    Clock::rep none = 0;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    if (noted_at.compare_exchange_strong(none, now == 0 ? 1 : now)) noted_by = ::getpid();
}

namespace {

// Never destroyed: hooks that run at exit read it after static destructors.
struct Fixed {
    std::mutex mutex;
    pid_t by = 0;  // a forked child fixes its own
    Clock::time_point deadline;
};
Fixed& fixed() {
    static Fixed* f = new Fixed();
    return *f;
}

bool noted_here() { return noted_at.load() != 0 && noted_by.load() == ::getpid(); }

}  // namespace

bool exit_started() {
    if (noted_here()) return true;
    std::lock_guard lock(fixed().mutex);
    // no deadline fixed yet (a process id is never 0): no system call
    // here, on the path of every wait
    return fixed().by != 0 && fixed().by == ::getpid();
}

Clock::time_point exit_flush_deadline() {
    Fixed& f = fixed();
    std::lock_guard lock(f.mutex);
    if (f.by != ::getpid()) {
        f.by = ::getpid();
        const Clock::time_point start = noted_here() ? Clock::time_point(Clock::duration(noted_at.load())) : Clock::now();
        f.deadline = start + std::chrono::milliseconds(exit_flush_ms());
    }
    return f.deadline;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::chrono::milliseconds exit_flush_left() { return left_until(exit_flush_deadline()); }

Clock::time_point end_deadline() {
    if (exit_started()) return exit_flush_deadline();
    return Clock::now() + std::chrono::milliseconds(exit_flush_ms());
}

}  // namespace kel
