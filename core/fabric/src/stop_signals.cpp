/*
 * Installs one handler for SIGTERM and SIGINT, on the first call only, that raises a process-wide
 * flag, and returns that flag for callers to poll.
 */
#include "kel/fabric/stop_signals.hpp"

#include <csignal>

namespace kel {

namespace {
std::atomic<bool> stop_requested{false};
// The handler only stores an atomic flag.
void request_stop(int) { stop_requested = true; }
}  // namespace

const std::atomic<bool>& stop_on_signals() {
    // A function-local static is initialised once, even with concurrent first callers, so the
    // handlers are installed once.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = request_stop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
        return true;
    }();
    (void)installed;
    return stop_requested;
}

}  // namespace kel
