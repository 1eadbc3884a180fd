#pragma once
// The bounded time a process gives itself at normal exit to hand over what
// it still holds (messages its closed sockets queue, records a log sink has
// not posted yet): the setting KEL_EXIT_FLUSH_MS, default 2000 (0: none).
// Every part of the flush waits until one shared deadline, so the exit as a
// whole takes no longer than the setting, whatever a peer or a server does.
#include <chrono>

namespace kel {

// The setting in milliseconds. Read again at exit, where nothing may throw:
// a value the start-up check would have refused reads as the default.
long exit_flush_ms();

// The end of this process's exit flush: the first call in a process fixes it
// at that moment plus exit_flush_ms(); later calls return the same time.
std::chrono::steady_clock::time_point exit_flush_deadline();

}  // namespace kel
