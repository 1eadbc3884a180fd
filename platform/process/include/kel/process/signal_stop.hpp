#pragma once
// SignalStop: SIGTERM and SIGINT set a stop flag instead of ending the
// process, for a process whose work already watches that flag (a reader
// process: the signal ends it the way a stop from its node does, with what
// its consumer did not get named and its last messages flushed). The signal
// starts the process's exit (note_exit_start): its one bound,
// KEL_EXIT_FLUSH_MS, counts from it.
//
// The two signals are blocked in the thread that makes it, which must be the
// process's only thread so far (every thread started later inherits the
// block), and a thread of its own takes them with sigwait and sets the flag:
// no handler runs, so nothing that is not async-signal-safe can, and no call
// of the process is interrupted by them (EINTR). The signals stay blocked
// once it is gone: one that comes while the process takes its last steps
// (the exit flush) does not cut them short.
#include <atomic>
#include <memory>
#include <thread>

#include "kel/swmr/stop_flag.hpp"

namespace kel::process {

class SignalStop {
public:
    // Blocks the signals and starts the thread; throws std::invalid_argument
    // without a flag, std::system_error when the thread cannot start.
    explicit SignalStop(std::shared_ptr<swmr::StopFlag> flag);
    // Ends the thread.
    ~SignalStop();
    SignalStop(const SignalStop&) = delete;
    SignalStop& operator=(const SignalStop&) = delete;

private:
    void take();

    std::shared_ptr<swmr::StopFlag> flag_;
    std::atomic<bool> closing_{false};
    std::thread thread_;
};

}  // namespace kel::process
