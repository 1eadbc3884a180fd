#pragma once
// The frame of a node program: its main hands the command line to `run` and
// turns what comes back into the exit status, and SIGTERM and SIGINT set a
// flag that the node's receive loop looks at between messages (a waiting
// poll returns at once: the handler does not restart interrupted calls).
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kel/signal_free_thread.hpp"  // thread_without_stop_signals, for the node programs

namespace kel {

// Installs the handlers (once per process) and returns the flag they set.
// A program installs them before its start-up line, so a SIGTERM that
// follows the line ends it in order (status 0, the bounded exit flush).
const std::atomic<bool>& stop_on_signals();

// The longest a loop that watches a stop flag waits without looking at it
// (a signal that comes just before a wait starts is seen within this).
inline constexpr std::chrono::milliseconds kStopSlice{1000};

// Ignores SIGPIPE (a write to a closed connection fails instead) and
// SIGXFSZ (a write past the file-size limit fails with EFBIG instead), keeps
// large blocks in the process (keep_large_blocks, process_setup.hpp), reads
// every environment setting of the process (check_env_settings: one it
// cannot use ends the program before its command line is read and its
// start-up line printed, not at its first use: every received message, a
// sweep, the exit), calls `run` with the arguments after the program name and
// returns its status; ProcessExit gives its status (a refused command line,
// the help), any other error "<program>: <reason>" on standard error and
// status 1.
int node_main(const std::string& program, int argc, char** argv,
              const std::function<int(const std::vector<std::string>&)>& run);

}  // namespace kel
