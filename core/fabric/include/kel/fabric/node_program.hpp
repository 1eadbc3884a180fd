#pragma once
// The frame of a node program: its main hands the command line to `run` and
// turns what comes back into the exit status, and SIGTERM and SIGINT set a
// flag that the node's receive loop looks at between messages (a waiting
// poll returns at once: the handler does not restart interrupted calls).
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kel {

// Installs the handlers (once per process) and returns the flag they set.
const std::atomic<bool>& stop_on_signals();

// Ignores SIGPIPE (a write to a closed connection fails instead), keeps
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
