#pragma once
// A consumer process (the consumer_peer program) bound on a free loopback
// port, for the slow-consumer tests: it takes records at its own pace, can be
// paused (SIGSTOP), resumed, killed, and reports every record it took.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kel_test/child_process.hpp"

namespace kel_test {

class ConsumerPeer {
public:
    struct Options {
        int hwm = 0;  // its receive queue; 0: ZeroMQ's default (1000)
        std::chrono::milliseconds pace{0};
        long pause_after = -1;  // sleeps `pause` once after this many records
        std::chrono::milliseconds pause{0};
    };
    // Starts the consumer on `port` (a free port when 0) and waits until it listens.
    explicit ConsumerPeer(Options options, int port = 0);
    ~ConsumerPeer();

    int port() const { return port_; }
    void pause();
    void resume();
    // Ends it at once (SIGKILL): its connections close.
    void kill();

    struct Taken {
        std::string scan;  // the scan_id as rendered
        long n = -1;
        std::string type;
    };
    // Every record it took so far, in order.
    std::vector<Taken> taken() const;
    // Waits until it took `count` records; false after `timeout`.
    bool wait_taken(std::size_t count, std::chrono::milliseconds timeout) const;
    std::string err() const { return process_ ? process_->err() : ""; }

private:
    int port_;
    bool paused_ = false;
    std::optional<ChildProcess> process_;
};

}  // namespace kel_test
