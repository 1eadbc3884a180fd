#pragma once
// The one bound of an exit: the time a process gives itself, once it is
// ending (SIGTERM, SIGINT, the end of main), to hand over what it still has
// in flight (messages its sockets queue, a Kafka record on its way, a Redis
// command, records a log sink has not posted yet): the setting
// KEL_EXIT_FLUSH_MS, default 2000 (0: none). It is fixed once, at the start
// of the exit, and every part of the exit waits until that one deadline, so
// the exit as a whole takes no longer than the setting, whatever a peer or a
// server does. What is still in flight then is given up, and its owner says
// so in one ERROR line with its count.
#include <chrono>

namespace kel {

// The setting in milliseconds. Read again at exit, where nothing may throw:
// a value the start-up check would have refused reads as the default.
long exit_flush_ms();

// Notes that the process's exit starts now, unless it started before. Safe
// in a signal handler: the stop signals' handler calls it, so the exit's
// deadline counts from the signal, not from when a loop first looks.
void note_exit_start() noexcept;

// Whether this process's exit has started (note_exit_start, or the deadline
// below was fixed).
bool exit_started();

// The end of this process's exit: fixed by the first call in a process (or
// by note_exit_start before it) at that moment plus exit_flush_ms(); later
// calls return the same time. Call it only once the process is ending.
std::chrono::steady_clock::time_point exit_flush_deadline();

// The time left until exit_flush_deadline() (fixing it when not fixed yet),
// never negative.
std::chrono::milliseconds exit_flush_left();

// The deadline of an object's end (a node's loop that stops, a GUI-side
// object closed): the process's exit deadline once its exit has started, so
// that every part of the exit shares it; otherwise (the object ends while
// its process goes on) exit_flush_ms() from now. Take it once, at the start
// of that end, and hand it to every part of it.
std::chrono::steady_clock::time_point end_deadline();

// The time left until `deadline`, never negative (e.g. a closing socket's
// linger).
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline);

}  // namespace kel
