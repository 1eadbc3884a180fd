#pragma once
// Threads a process starts beside its own: they take neither SIGTERM nor
// SIGINT, which reach the process's own thread (whose stop flag ends the new
// thread's waits), so a stop signal never interrupts a send or a post of the
// new thread.
#include <functional>
#include <thread>

namespace kel {

// Starts `body` on a thread with SIGTERM and SIGINT blocked.
std::thread thread_without_stop_signals(std::function<void()> body);

}  // namespace kel
