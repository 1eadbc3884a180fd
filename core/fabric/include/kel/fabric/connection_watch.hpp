#pragma once
// ConnectionWatch: whether a sending socket has a live connection to a
// consumer, and since when it has had none. The one rule every sender
// follows (PacedOutput in the nodes, HeldOutput in the mergers):
//
//   Slow is not dead. A consumer with a live connection is never given up by
//   a timer, however long it takes nothing. A consumer is gone only when the
//   socket has had no connection for the peer wait (KEL_PEER_WAIT_MS): its
//   process ended (the connection closes at once) or its host stopped
//   answering (TCP keepalive drops the connection, peer_wait_options).
//
// The socket's ZeroMQ monitor is read all the time by one thread of the
// context (an unread monitor would stop ZeroMQ's I/O thread, and with it
// every socket of the process); the watch looks at what that reader keeps,
// so it costs nothing between looks. It also measures what the consumer's
// kernel acknowledged on each connection, also when the connection has
// closed, from which a sender counts exactly the messages a consumer did not
// get: what this host's kernel still held for a consumer that ended is lost
// with it. It is used by the thread that uses the socket, and follows the
// socket when that is made anew (Worker::renew).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/peer_wait.hpp"
#include "kel/fabric/worker.hpp"

namespace kel {

namespace detail {
struct ConnectionState;
}

class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches `worker`'s socket from now on: no connection yet, since now.
    // `worker` must outlive the watch.
    explicit ConnectionWatch(Worker& worker, std::chrono::milliseconds wait = peer_wait());
    // Stops the monitor (the socket is still open); the connections stay.
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Makes `worker`'s socket anew (Worker::renew: linger 0, so what ZeroMQ
    // queued for the consumer is dropped; what left this process still
    // reaches a consumer that goes on reading) and watches the new one: no
    // connection yet, since now. Take not_taken and the losses first.
    void renew();

    // Takes what the monitor's reader learnt since the last look. Cheap: the
    // queries below call it.
    void update();
    // Whether the socket has at least one live connection.
    bool connected();
    // Since when the socket has had no connection; none while it has one.
    std::optional<Clock::time_point> unconnected_since();
    // Whether the socket has a live connection known to be another than the
    // one whose socket has inode number `inode` (PeerConnection::socket).
    bool connected_besides(std::uint64_t inode);
    // The socket has had no connection for the wait: the consumer is gone.
    bool gone();
    // When `gone` becomes true unless a connection comes first; none while
    // connected.
    std::optional<Clock::time_point> gone_at();

    // Bytes that left this process for the live connections, counted from
    // when each was made: what the peers' kernels acknowledged plus what this
    // kernel still queues for them. 0 without a connection.
    std::uint64_t bytes_out() { const Wire w = wire(); return w.acked + w.queued; }
    // The same in its two parts.
    struct Wire {
        std::uint64_t acked = 0;   // acknowledged by the peers' kernels
        std::uint64_t queued = 0;  // still queued in this host's kernel
    };
    Wire wire();
    // What every connection carries before the first message (the TCP
    // handshake's one sequence number, the protocol's greeting and the
    // handshake for this socket type), so that bytes_out minus this is what
    // the messages took.
    std::uint64_t handshake_bytes() const;

    // A poll item (ZMQ_POLLIN) readable when a connection was made or lost,
    // for a poll that should wake then. It changes with renew.
    zmq::pollitem_t change_item() const;

    void set_wait(std::chrono::milliseconds wait) { wait_ = wait; }
    std::chrono::milliseconds wait() const { return wait_; }

    // What was handed to the socket, and how far it went: the sender notes
    // every message part it hands over (`more` while parts of the same
    // message follow), with the scan the message belongs to (for the lines
    // that name lost messages); the record starts empty when the socket is
    // made anew.
    void handed(std::size_t size, bool more = false, std::string_view scan = {});
    // Reads the wire: true when the consumer took something since the last
    // look. Messages its kernel acknowledged are forgotten, and so are those
    // lost with a closed connection (see take_losses).
    bool look();
    // Messages handed over that have not wholly left this process (neither
    // taken by the consumer's kernel nor queued in this host's kernel for it).
    std::uint64_t not_out();
    // Ends what enters the connections before a give-up: the socket leaves
    // its address (Worker::detach: no reconnection) and the live
    // connections' write side is shut, so what this host's kernel holds for
    // the consumer still reaches it if it goes on reading, then its
    // connection ends, and nothing ZeroMQ writes afterwards does. The counts
    // taken next are final (a connection that closes now loses nothing
    // more); renew ends the seal.
    void seal();
    // Messages handed over since the socket was made that the consumer does
    // not get if it is given up now (renew): those lost with closed
    // connections (its kernel did not acknowledge them) and those that have
    // not left this process for the live one.
    std::uint64_t not_taken();
    // Every byte handed over was taken by the consumer's kernel.
    bool all_taken();
    // Connected, and nothing queued in this host's kernel for the consumer
    // (seen twice in a row, the socket's own queue is empty too: the kernel
    // takes from it as soon as it has room).
    bool all_out();

    // Messages lost with a connection that closed (the consumer ended, or its
    // connection broke) before its kernel acknowledged them: at least these,
    // of these scans, did not reach it (the one the connection was writing
    // when it closed, and any its kernel had not acknowledged; messages that
    // ZeroMQ still queued go to the next connection). One per closed
    // connection that lost any, in order; each is returned once.
    struct Loss {
        std::uint64_t count = 0;
        std::string scans;  // the scans of the messages, in order, ", " between
    };
    std::vector<Loss> take_losses();

    // The stall of a connected consumer: `stalled` is true once per wait,
    // when the socket is connected and the consumer has taken nothing for
    // the wait since `waiting` (the sender writes its WARNING then);
    // `taken` ends the wait, and gives how long it stalled when the WARNING
    // was written (the sender writes its INFO line then).
    void waiting();
    bool stalled();
    std::optional<Clock::duration> taken();
    Clock::time_point last_taken() const { return last_taken_; }
    // When `stalled` becomes true unless the consumer takes something first;
    // none once its WARNING was written.
    std::optional<Clock::time_point> stall_at() const;
    // Messages handed over whose acknowledgement was not yet seen (without
    // reading the wire).
    std::size_t unconfirmed() const { return messages_.size(); }

    // Where the next message handed over starts in the socket's stream of
    // bytes (counted from its first message; 0 again once it is made anew).
    std::uint64_t position() const { return stream_bytes_; }
    // How far into that stream the connections that have closed wrote: a
    // message that starts before this went out over a closed connection (its
    // consumer may have read it or not; no later connection carries it); one
    // that starts at or after it goes out over a live or a later one.
    std::uint64_t closed_through() const { return closed_through_; }
    // Calls `closed` (on the socket's thread, from whichever query looks
    // first) each time the watch learns that connections have closed, once
    // closed_through tells how far they wrote: what they brought is all in
    // the socket's receive queue by then.
    void on_closed(std::function<void()> closed) { on_closed_ = std::move(closed); }

private:
    void start_on(zmq::socket_t& sock);
    void stop();
    // Takes the reader's news; with `live`, also reads the live connections'
    // counters and notes how far they got. The live counters, or none.
    std::optional<Wire> sync(bool live);
    void closed(const std::optional<Wire>& count);
    void advance(const Wire& now);

    Worker& worker_;
    std::chrono::milliseconds wait_;
    std::shared_ptr<detail::ConnectionState> state_;
    std::size_t live_ = 0;  // live connections, as last seen
    std::optional<Clock::time_point> unconnected_since_;

    // Each message handed over that its consumer's kernel has not yet
    // acknowledged: where it ends in the socket's byte stream (counting from
    // its first message) and its scan.
    struct Message {
        std::uint64_t end;
        std::string scan;
    };
    std::deque<Message> messages_;
    std::uint64_t stream_bytes_ = 0;  // wire bytes handed over
    std::uint64_t done_ = 0;          // where the first message not yet forgotten starts
    std::uint64_t written_ = 0;       // how far they left this process
    std::uint64_t acked_ = 0;         // how far the consumer's kernel took them
    std::uint64_t base_ = 0;          // where the live connection's stream began
    std::uint64_t lost_ = 0;          // messages lost with closed connections
    std::uint64_t closed_through_ = 0;  // how far the closed connections wrote
    std::function<void()> on_closed_;
    std::vector<Loss> losses_;        // not yet taken
    Wire last_;                       // the live connection's wire at the last look
    Clock::time_point last_taken_;
    bool warned_ = false;
    bool sealed_ = false;
};

// The lines that name a consumer, written by every sender alike.
// "<owner>: output <address> is connected but has taken nothing for <wait>
// ms; holding for it: <held>; it is waited for (slow is not dead)"
std::string stalled_text(const std::string& owner, const std::string& address, std::chrono::milliseconds wait,
                         const std::string& held);
// "<owner>: output <address> takes again after <s> s"
std::string resumed_text(const std::string& owner, const std::string& address, ConnectionWatch::Clock::duration stall);
// "<owner>: output <address> <cause>; given up for <scan>: <count> messages
// it did not get"
std::string given_up_text(const std::string& owner, const std::string& address, const std::string& cause,
                          const std::string& scan, std::uint64_t count);
// The ERROR line of a connection that closed with messages its consumer's
// kernel had not acknowledged: "<owner>: output <address> lost its
// connection; at least <count> messages of scan <scans> did not reach the
// consumer"
std::string lost_text(const std::string& owner, const std::string& address, const ConnectionWatch::Loss& loss);
// The cause of a give-up for a consumer without connection: "had no
// connection for <wait> ms".
std::string gone_cause(std::chrono::milliseconds wait);

// The frame header bytes ZeroMQ puts before a message part of `size` bytes.
inline std::uint64_t frame_header_bytes(std::size_t size) { return size <= 255 ? 2 : 9; }

}  // namespace kel
