#pragma once
// ChildProcess: the base of an object whose work runs in a child process.
// The constructor runs in the creating process; start() forks and the child
// runs run(), then ends with _exit: no exit handler of the parent runs in it,
// and it makes its own messaging context with its first endpoint (the
// parent's is never used). What the child's closed endpoints still hold gets
// the bounded exit flush (KEL_EXIT_FLUSH_MS) before _exit.
//
// The child's status: 0 when run() returned, 1 when it threw (the error is
// logged at ERROR). is_alive() and join() reap the child.
//
// SIGTERM and SIGINT are blocked across the fork, so no handler of the
// parent ever runs in the child and none of them is lost: the child starts
// with their default handling and unblocks them, or, when run() takes them
// itself (take_stop_signals_in_run), keeps them blocked, so one that comes
// while the child starts (its parent ending at once) waits for run() instead
// of ending the child before it has done anything.
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kel::process {

class ChildProcess {
public:
    ChildProcess() = default;
    // Does not stop a running child; reaps an ended one.
    virtual ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Flushes standard output and error (so that nothing buffered is written
    // twice), then forks; the child runs run(). Once per object; throws
    // std::system_error when fork fails and std::logic_error on a second call.
    void start();
    // True while the child runs; reaps it once it has ended.
    bool is_alive();
    // Waits up to `timeout` for the child's end; true when it has ended (or never started).
    bool join(std::chrono::milliseconds timeout);
    // The exit status (128 + signal for a signal) once reaped.
    std::optional<int> exitcode() const { return status_; }
    pid_t pid() const { return pid_; }
    // Sends `sig` to a child that has not been reaped yet.
    void kill(int sig);

    // The body of the child process.
    virtual void run() = 0;

protected:
    // The child gets `sig` when the process that started it ends (0: never).
    // Set before start().
    void die_with_parent(int sig) { parent_death_signal_ = sig; }
    // run() takes SIGTERM and SIGINT itself: it begins with them blocked and
    // a signal that came meanwhile pending (a SignalStop takes it, or handlers
    // that run() installs before it unblocks them). Set before start().
    void take_stop_signals_in_run() { stop_signals_in_run_ = true; }

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int parent_death_signal_ = 0;
    bool stop_signals_in_run_ = false;
};

}  // namespace kel::process
