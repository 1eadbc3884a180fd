#pragma once
// The consumer behind a sender under test as a process of its own (the
// consumer_peer program), bound on a loopback port: it takes records at its
// own pace and reports every one it took, in arrival order, arrays and byte
// strings replaced by "<bytes N>". A test pauses it at a point it controls:
// the consumer stops itself (SIGSTOP) right after its N-th record
// (Options::stop_after), the test waits for that (wait_stopped) and resumes
// it (resume) or kills it (kill); another may then be started on its address.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kel/value.hpp"
#include "kel_test/child_process.hpp"

namespace kel_test {

class ConsumerPeer {
public:
    struct Options {
        int hwm = 0;                         // its receive queue (ZMQ_RCVHWM); 0: ZeroMQ's default of 1000
        std::chrono::milliseconds pace{0};   // it sleeps this long after each record
        long stall_after = -1;               // after this many records it stalls in its own code ...
        std::chrono::milliseconds stall{0};  // ... once, for this long
        long stop_after = -1;                // after this many records it stops itself (SIGSTOP) until resume()
        int rcvbuf = 0;                      // its kernel receive buffer in bytes; 0: the system's
        bool ack = false;                    // answers every detector_scan_stop with "stream end ack"
    };
    // Starts the consumer on 127.0.0.1:`port` (a free port when 0) and waits
    // until it listens; throws when it does not.
    explicit ConsumerPeer(Options options, int port = 0);
    ~ConsumerPeer();
    ConsumerPeer(const ConsumerPeer&) = delete;
    ConsumerPeer& operator=(const ConsumerPeer&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return process_->pid(); }
    // Waits until it has stopped itself after its Options::stop_after-th
    // record; false after `timeout`.
    bool wait_stopped(std::chrono::milliseconds timeout) const;
    // SIGSTOP from the test: only at a point where nothing is on its way to
    // it (mid-stream, Options::stop_after stops it where the test wants).
    void pause();
    void resume();  // SIGCONT
    // Ends it at once (SIGKILL), also when stopped, and waits for its end:
    // its connections close.
    void kill();

    // Every record it took so far, in order (a text "undecodable: ..." for a
    // payload that does not decode).
    std::vector<kel::Value> records() const;
    // Waits until `done` holds for the records so far; false after `timeout`.
    template <typename Pred>
    bool wait_until(Pred done, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(records())) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            settle();
        }
        return true;
    }

    // The records in short: scan_id as rendered, `n` (or -1) and type.
    struct Taken {
        std::string scan;
        long n = -1;
        std::string type;
    };
    std::vector<Taken> taken() const;
    // Waits until it took `count` records; false after `timeout`.
    bool wait_taken(std::size_t count, std::chrono::milliseconds timeout) const;
    std::string err() const { return process_->err(); }

private:
    static void settle();

    int port_;
    std::unique_ptr<ChildProcess> process_;
    bool ended_ = false;  // killed and reaped: its pid is no longer ours
    mutable std::mutex mutex_;
    mutable std::size_t parsed_to_ = 0;
    mutable std::vector<kel::Value> records_;
};

}  // namespace kel_test
