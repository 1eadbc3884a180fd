#include "kel/fabric/node_program.hpp"

#include <csignal>
#include <iostream>

#include "kel/env_setting.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/fabric/process_setup.hpp"

namespace kel {

namespace {
std::atomic<bool> stop_requested{false};
// The exit starts with the signal: its one bound counts from now.
void request_stop(int) {
    note_exit_start();
    stop_requested = true;
}
}  // namespace

const std::atomic<bool>& stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting poll returns at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    return stop_requested;
}

int node_main(const std::string& program, int argc, char** argv,
              const std::function<int(const std::vector<std::string>&)>& run) {
    // A write to a peer that has gone fails with EPIPE instead of ending the
    // process (ZeroMQ never raises the signal; other clients may).
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the process's file-size limit (RLIMIT_FSIZE) fails with
    // EFBIG, a write error like a full disk, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    keep_large_blocks();
    try {
        check_env_settings();
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const ProcessExit& e) {
        return e.status;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace kel
