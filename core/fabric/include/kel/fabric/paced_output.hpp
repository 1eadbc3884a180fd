#pragma once
// PacedOutput: sending a scan to a consumer that may be slow.
//
// Slow is not dead. The output's queue is bounded (KEL_OUTPUT_QUEUE messages),
// so a slow consumer slows its producer instead of filling memory; a send that
// finds the queue full waits in slices of at most 100 ms that check the stop
// predicate, and gives up only when the peer has taken nothing for the peer
// wait (KEL_PEER_WAIT_MS). What the peer takes is seen at the socket (the
// queue accepts a message) and below it, on the output's TCP connections
// (bytes the peer's kernel acknowledged), so a drain after the scan's last
// message and a wait for an acknowledgement go on as long as the peer keeps
// taking bytes, and end once it takes nothing for the wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel {

inline constexpr std::chrono::milliseconds kDefaultPeerWait{10000};
inline constexpr std::size_t kDefaultOutputQueue = 16;
// The longest a paced wait goes without testing its stop predicate.
inline constexpr std::chrono::milliseconds kPacedSlice{100};

// KEL_PEER_WAIT_MS (environment, milliseconds, default 10000): how long a peer
// may take nothing before it is declared gone. Read at every call; a value that
// is no positive whole number throws TypeError naming the setting.
std::chrono::milliseconds peer_wait();
// KEL_OUTPUT_QUEUE (environment, messages, default 16): the bound of a paced
// output's queue (its ZMQ_SNDHWM). Read at every call, as peer_wait().
std::size_t output_queue();
// Socket options of a paced output: its queue bound, and no linger (a drain
// waits for what the peer takes; what is left after it is given up).
Worker::Options paced_output_options();

// How a paced wait ended.
enum class Paced {
    done,     // the frame was handed over, the queue drained, the reply came
    stopped,  // the stop predicate became true
    gone,     // the peer took nothing for the wait
};

class PacedOutput {
public:
    using Stopped = std::function<bool()>;

    // Paces `worker`'s socket, which must outlive this object. `stopped` is
    // tested between slices (may be empty: never stopped).
    PacedOutput(Worker& worker, Stopped stopped, std::chrono::milliseconds wait = peer_wait());

    // Hands the frame to the socket, waiting while its queue is full.
    Paced send(const Buffer& frame, int flags = 0);
    // Waits until everything handed over has left this process's queues for
    // the peer (its kernel acknowledged every byte).
    Paced drain();
    // Waits until the socket has a frame to read (an acknowledgement), for as
    // long as the peer takes what was sent or the wait has not run out since
    // it last took something.
    Paced wait_readable();

    // Changes the peer wait of the calls that follow (e.g. shorter once the
    // output's sender has been superseded).
    void set_wait(std::chrono::milliseconds wait) { wait_ = wait; }
    std::chrono::milliseconds wait() const { return wait_; }

    // Messages handed to the socket so far.
    std::uint64_t sent() const { return sent_; }
    // The address of the output, "tcp://ip:port".
    const std::string& address() const { return address_; }
    Worker& worker() { return worker_; }

private:
    // Bytes the peer's kernel acknowledged on the output's connections, and
    // bytes still queued in this host's kernel for them.
    struct Wire {
        std::uint64_t acked = 0;
        std::uint64_t queued = 0;
        bool seen = false;  // a connection was found
    };
    Wire wire();
    std::vector<int> connection_fds();
    // True when the wire moved since the last look; updates the record.
    bool wire_moved(Wire& last);
    bool stop_requested() const { return stopped_ && stopped_(); }

    Worker& worker_;
    Stopped stopped_;
    std::chrono::milliseconds wait_;
    std::string address_;
    int remote_port_ = 0;
    std::uint64_t sent_ = 0;
    std::vector<int> fds_;
    std::vector<std::uint64_t> inodes_;
};

// "tcp://ip:port" of `worker`, for log lines.
std::string address_of(const Worker& worker);

}  // namespace kel
