#include "kel/process/signal_stop.hpp"

#include <pthread.h>
#include <signal.h>

#include <stdexcept>

#include "kel/exit_flush.hpp"

namespace kel::process {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

SignalStop::SignalStop(std::shared_ptr<swmr::StopFlag> flag) : flag_(std::move(flag)) {
    if (!flag_) throw std::invalid_argument("a signal stop needs a stop flag");
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { take(); });
}

SignalStop::~SignalStop() {
    closing_ = true;
    // Addressed to the thread itself: its sigwait returns, and a signal that
    // came for the process stays pending, blocked, until the process ends.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void SignalStop::take() {
    const sigset_t set = stop_signals();
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (closing_) return;
        note_exit_start();  // the process's exit bound counts from the signal
        flag_->set();
    }
}

}  // namespace kel::process
