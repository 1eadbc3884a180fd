/*
 * Provides helpers for running under a preloaded shim that pauses for a given number of
 * microseconds: the environment that loads the shim, a check whether the shim's symbol is present
 * in this process, and a rerun of this same test binary under the shim with a gtest filter.
 */
#include "kel_test/outq_pause.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "kel_test/child_process.hpp"
#include "kel_test/preload.hpp"

namespace kel_test {

std::map<std::string, std::string> outq_pause_env(long pause_us) {
    return preload_env(KEL_OUTQ_PAUSE_SHIM, {{"KEL_TEST_OUTQ_PAUSE_US", std::to_string(pause_us)}});
}

bool outq_pause_loaded() { return ::dlsym(RTLD_DEFAULT, "kel_test_outq_pauses") != nullptr; }

int run_self_under_outq_pause(const std::string& filter, long pause_us) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // -1 is also what comes back when the rerun has not ended within 10 minutes.
    if (n <= 0) return -1;
    self[n] = '\0';
    ChildProcess again(self, {"--gtest_filter=" + filter},
                       outq_pause_env(pause_us));
    const std::optional<int> status = again.wait(std::chrono::minutes(10));
    std::cout << again.out() << again.err() << std::flush;
    return status.value_or(-1);
}

}  // namespace kel_test
