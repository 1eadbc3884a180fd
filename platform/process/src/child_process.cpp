/*
 * Runs a subclass's run() in a forked child and lets the parent watch, wait for and signal it.
 * start() forks once with SIGTERM and SIGINT blocked; the child resets their handling, may ask for
 * a signal on the parent's death, runs run(), logs any exception and leaves through _exit with 0
 * or 1. In the parent, reap() records the exit status once in status_. is_alive(), join(), kill()
 * and the destructor consult status_ before using pid_, so a reaped pid is never waited on or
 * signalled again.
 */
#include "kel/process/child_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kel/fabric/worker.hpp"
#include "kel/process/end_watch.hpp"
#include "kel/logging.hpp"

namespace kel::process {

namespace {

// Called before the fork so buffered output is not written twice, once by each process. It is
// called again before _exit, which skips the stream flushes.
void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The child starts with the default handling of the stop signals, whatever
// its parent installed; they stay blocked when its run() takes them.
void default_stop_signals(bool keep_blocked) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    // With keep_blocked, SIGTERM and SIGINT stay blocked as they were through the fork, left
    // pending for run() to take.
    if (keep_blocked) return;
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Non-blocking, so a child still running is left unreaped rather than stalling the destructor.
    if (pid_ > 0 && !status_) reap(false);
}

void ChildProcess::start() {
    if (pid_ > 0) throw std::logic_error("a child process is started once");
    flush_standard_streams();
    const pid_t parent = ::getpid();
    // Blocked across the fork: a stop signal that comes meanwhile is handled
    // by the parent once the fork returned, or waits in the child (below).
    const sigset_t stop = stop_signals();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    const pid_t pid = ::fork();
    // The parent and a failed fork both land here; errno is saved before pthread_sigmask can
    // change it, and the old mask is restored either way.
    if (pid != 0) {
        const int fork_error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (pid < 0) throw std::system_error(fork_error, std::generic_category(), "fork");
        pid_ = pid;
        return;
    }
    default_stop_signals(stop_signals_in_run_);
    if (parent_death_signal_ != 0) {
        ::prctl(PR_SET_PDEATHSIG, parent_death_signal_);
        // A parent pid that differs from the one saved before fork means the parent exited before
        // prctl, so the death signal would never come.
        if (::getppid() != parent) ::_exit(1);  // the parent ended before the request took hold
    }
    int status = 0;
    try {
        run();
    } catch (const std::exception& e) {
        logging::getLogger().error(std::string("child process ") + std::to_string(::getpid()) + " failed: " + e.what());
        status = 1;
    } catch (...) {
        logging::getLogger().error("child process " + std::to_string(::getpid()) + " failed");
        status = 1;
    }
    flush_standard_streams();
    flush_at_exit();
    ::_exit(status);
}

bool ChildProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Under WNOHANG r is 0 while the child runs, and -1 on other errors; neither records a status.
    if (r != pid_) return false;
    // A death by signal becomes 128 plus the signal number, so SIGTERM (15) gives 143.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

bool ChildProcess::is_alive() { return pid_ > 0 && !reap(false); }

bool ChildProcess::join(std::chrono::milliseconds timeout) {
    // True at once for a child never started or already reaped.
    if (pid_ <= 0 || reap(false)) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const EndWatch end(pid_);
    while (!reap(false)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // With a pidfd the wait wakes as soon as the child ends, capped at one second per round;
        // without one it polls every 5 ms.
        if (end.watching()) {
            end.wait_for(std::min(left, std::chrono::milliseconds(1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    // False when the deadline passed with the child still running.
    return status_.has_value();
}

void ChildProcess::kill(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

}  // namespace kel::process
