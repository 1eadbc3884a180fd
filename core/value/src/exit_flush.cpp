#include "kel/exit_flush.hpp"

#include <unistd.h>

#include <mutex>

#include "kel/env_setting.hpp"

namespace kel {

namespace {

const EnvSetting kExitFlush{"KEL_EXIT_FLUSH_MS", 2000, 0, kMostIntSetting};

}  // namespace

long exit_flush_ms() {
    try {
        return static_cast<long>(kExitFlush.read());
    } catch (const std::exception&) {
        return static_cast<long>(kExitFlush.fallback());
    }
}

std::chrono::steady_clock::time_point exit_flush_deadline() {
    static std::mutex mutex;
    static pid_t fixed_by = 0;  // a forked child fixes its own
    static std::chrono::steady_clock::time_point deadline;
    std::lock_guard lock(mutex);
    if (fixed_by != ::getpid()) {
        fixed_by = ::getpid();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_flush_ms());
    }
    return deadline;
}

}  // namespace kel
