/*
 * Starts a std::thread with SIGTERM and SIGINT blocked in it, so those signals are not delivered
 * to that thread. The caller's own signal mask is restored afterwards, also when creating the
 * thread throws.
 */
#include "kel/signal_free_thread.hpp"

#include <pthread.h>

#include <csignal>

namespace kel {

std::thread thread_without_stop_signals(std::function<void()> body) {
    sigset_t stop_signals, before;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &before);  // the new thread inherits the mask
    try {
        std::thread thread(std::move(body));
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}

}  // namespace kel
