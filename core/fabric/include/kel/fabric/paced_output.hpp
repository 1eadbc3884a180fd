#pragma once
// PacedOutput: sending a scan to a consumer that may be slow.
//
// Slow is not dead. The output's queue is bounded (KEL_OUTPUT_QUEUE messages),
// so a slow consumer slows its producer instead of filling memory. A send
// that finds the queue full, and a drain after the scan's last message, wait
// in slices of at most 100 ms that test the stop predicate, for as long as
// the consumer has a live connection (ConnectionWatch): a connected consumer
// that takes nothing is never given up by a timer. Once it has taken nothing
// for the peer wait (KEL_PEER_WAIT_MS), one WARNING names the output, the
// sender and what it holds for the consumer; once it takes again, one INFO
// line says so. The wait ends with `gone` only when the socket has had no
// connection for the peer wait, and with `stopped` when the stop predicate
// holds (a stop, a restart, SIGTERM). A consumer that reconnects within the
// wait gets the rest.
//
// Giving a consumer up (gone, or abandoned by an operator's action) is
// `abandon`: the socket is made anew, so nothing more that was handed to it
// reaches the address and a consumer that comes back starts clean with the
// next scan; `report_given_up` writes the one ERROR line with the exact count. A
// connection that closes with messages its consumer's kernel did not
// acknowledge (the consumer ended) gets one ERROR line with how many, at
// least, and of which scan (see ConnectionWatch::take_losses), also when a
// consumer comes back within the wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "kel/fabric/connection_watch.hpp"
#include "kel/fabric/peer_wait.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

inline constexpr std::size_t kDefaultOutputQueue = 16;
// The longest a paced wait goes without testing its stop predicate.
inline constexpr std::chrono::milliseconds kPacedSlice{100};

// KEL_OUTPUT_QUEUE (environment, messages, default 16): the bound of a paced
// output's queue (its ZMQ_SNDHWM). Read at every call; a value that is no
// positive whole number throws TypeError naming the setting.
std::size_t output_queue();
// Socket options of a paced output: its queue bound, no linger (what is left
// when a consumer is given up is dropped), and the keepalive of
// peer_wait_options.
Worker::Options paced_output_options();

// How a paced wait ended.
enum class Paced {
    done,     // the frame was handed over, the queue drained, the reply came
    stopped,  // the stop predicate became true
    gone,     // the socket has had no connection for the peer wait; from
              // wait_readable also: the consumer took everything but sent no
              // reply within the wait (nothing was lost; the WARNING is
              // written here)
};

class PacedOutput {
public:
    using Stopped = std::function<bool()>;
    // What the sender holds for the consumer, for the WARNING line, asked
    // when the line is written: e.g. "scan 5: 1200 of 1500 messages not yet
    // sent, reading paused".
    using Holding = std::function<std::string()>;

    // Paces `worker`'s socket, which must outlive this object (make it with
    // paced_output_options). `stopped` is tested between slices (may be
    // empty: never stopped).
    PacedOutput(Worker& worker, Stopped stopped, std::chrono::milliseconds wait = peer_wait());
    PacedOutput(PacedOutput&&) noexcept;
    ~PacedOutput();

    // Who sends (heads every line), the logger the lines go to (default: the
    // root logger) and what it holds for the consumer (default: the count of
    // messages handed over that have not left this host).
    void report_as(std::string owner, logging::Logger& logger, Holding holding = {});

    // The scan of the messages handed over from now on, for the lines that
    // name lost messages (e.g. "5").
    void set_scan(std::string scan) { scan_ = std::move(scan); }

    // Hands the frame to the socket, waiting while its queue is full.
    Paced send(const Buffer& frame, int flags = 0);
    // Waits until everything handed over has left this process for the
    // consumer (its kernel acknowledged every byte, or this host's kernel
    // holds the rest).
    Paced drain();
    // Waits until the socket has a frame to read (the acknowledgement of a
    // stop). The consumer has taken everything (call drain first), so this
    // wait is bounded by the peer wait: without a reply by then, one WARNING
    // says that nothing was lost and the result is `gone`.
    Paced wait_readable();

    // Gives the consumer up: seals its connections (ConnectionWatch::seal)
    // and makes the socket anew (linger 0), so that nothing handed over
    // before and not yet out of this host reaches the address, and returns
    // how many of the messages handed over since the last abandon the
    // consumer did not get (ConnectionWatch::not_taken: those lost with a
    // connection that closed, and those not wholly out of this process).
    // Writes the lines of connections lost before; the sender adds what it
    // held back and calls report_given_up.
    std::uint64_t abandon();
    // The one ERROR line of a give-up: "<owner>: output <address> <cause>;
    // given up for <scan>: <not_got> messages it did not get".
    void report_given_up(const std::string& cause, const std::string& scan, std::uint64_t not_got);
    // The cause of a `gone`: "had no connection for <wait> ms".
    std::string gone_cause() const { return kel::gone_cause(wait_); }

    // Changes the peer wait for the waits from now on (a wait in progress
    // goes on under the new one).
    void set_wait(std::chrono::milliseconds wait);
    std::chrono::milliseconds wait() const { return wait_; }

    // Messages handed to the socket so far (a message of several parts
    // counts once).
    std::uint64_t sent() const { return sent_; }
    // The address of the output, "tcp://ip:port".
    const std::string& address() const { return address_; }
    Worker& worker() { return *worker_; }
    ConnectionWatch& watch() { return *watch_; }

private:
    // Reads the wire; writes the WARNING once a connected consumer has taken
    // nothing for the wait, and the INFO line when it takes again.
    void look();
    void taken();
    // Writes the ERROR line of every connection lost with messages its
    // consumer's kernel did not acknowledge.
    void report_losses();
    bool stop_requested() const { return stopped_ && stopped_(); }

    Worker* worker_;
    Stopped stopped_;
    std::chrono::milliseconds wait_;
    std::unique_ptr<ConnectionWatch> watch_;
    std::string address_;
    std::uint64_t sent_ = 0;
    std::string scan_;

    std::string owner_;
    logging::Logger* logger_ = nullptr;
    Holding holding_;
};

// "tcp://ip:port" of `worker`, for log lines.
std::string address_of(const Worker& worker);

}  // namespace kel
