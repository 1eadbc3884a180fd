#pragma once
// The consumer behind a node under test as a process of its own (slow_sink),
// so that a test can pause it (SIGSTOP), resume, kill and restart it on the
// same address. Its records are read back from its standard output, in
// arrival order, arrays and byte strings replaced by "<bytes N>".
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kel/value.hpp"
#include "kel_test/child_process.hpp"

namespace kel_test {

class SinkProcess {
public:
    // Starts slow_sink on 127.0.0.1:`port` with `options` (--pace-ms,
    // --rcvhwm, --rcvbuf, --ack) and waits for its ready line; throws when
    // it does not come.
    explicit SinkProcess(int port, std::vector<std::string> options = {});
    ~SinkProcess();
    SinkProcess(const SinkProcess&) = delete;
    SinkProcess& operator=(const SinkProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    void pause();   // SIGSTOP
    void resume();  // SIGCONT
    // SIGKILL, and waits for its end: its connections close at once.
    void kill();

    // The records it printed so far.
    std::vector<kel::Value> records() const;
    // Waits until `done` holds for the records so far; false after `timeout`.
    template <typename Pred>
    bool wait_until(Pred done, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (done(records())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            settle();
        }
    }
    std::string err() const { return proc_->err(); }

private:
    static void settle();

    int port_;
    std::unique_ptr<ChildProcess> proc_;
    mutable std::size_t parsed_to_ = 0;
    mutable std::vector<kel::Value> records_;
};

}  // namespace kel_test
