#pragma once
// The reader of every connection monitor of a ZeroMQ context (internal to
// kel_fabric).
//
// ZeroMQ hands each monitor event to the monitor's socket from its I/O thread
// and waits there while the socket cannot take it, which stops every socket of
// the context. Events that repeat (a failed reconnect, a closed connection)
// would fill any queue a sender reads only now and then. So one thread per
// context reads every monitor all the time, into a queue without bound, and
// keeps what it learns of each watched socket's connections in a
// ConnectionState for the thread that uses the socket.
//
// It also keeps a descriptor of its own for every live connection, so that the
// counters of a connection (what the peer's kernel acknowledged, what this
// host's kernel still holds for it) can be read when ZeroMQ has closed it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <zmq.hpp>

namespace kel::detail {

// What one TCP connection carried, counted from its first byte (the
// handshake's sequence number included).
struct WireCount {
    std::uint64_t acked = 0;   // acknowledged by the peer's kernel
    std::uint64_t queued = 0;  // still held by this host's kernel
};

// The connections of one watched socket. Written by the reader thread, read by
// the socket's own thread; every field under `mutex`.
struct ConnectionState {
    using Clock = std::chrono::steady_clock;

    ConnectionState();
    ~ConnectionState();
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;

    // A connection that closed, with its count at the close (none when it
    // could not be read).
    struct Closed {
        std::optional<WireCount> count;
    };

    std::mutex mutex;
    // ZeroMQ's descriptor of each live connection, and the reader's own
    // duplicate of it (-1: none).
    std::map<int, int> live;
    // Connections closed since the socket's thread last took them, in order.
    std::deque<Closed> closed;
    std::optional<Clock::time_point> unconnected_since;

    // Sums the counts of the live connections (under `mutex`).
    WireCount count_live() const;
    // Whether a live connection is known to be another socket than the one
    // of inode number `inode` (under `mutex`).
    bool live_besides(std::uint64_t inode) const;
    // Shuts the write side of the live connections (under `mutex`).
    void seal_live() const;

    // Set by the reader when something changed; the eventfd `wake` is
    // readable then, for a poll of the socket's thread.
    std::atomic<bool> changed{false};
    int wake = -1;
    // Clears `changed` and the eventfd; true when it was set.
    bool take_change();
    void signal();

    // Where the socket connects (its peer's port) or binds (its own), so a
    // descriptor number ZeroMQ reused at once is not taken for the connection.
    int port = 0;
    bool connects = true;
};

class MonitorReader {
public:
    // The reader of `context`'s monitors, started with its first watch.
    static MonitorReader& of(zmq::context_t& context);

    // Starts the monitor of `sock` (from the thread that uses the socket,
    // before it connects or binds, so that no connection goes unseen) and
    // returns what the reader keeps of its connections.
    std::shared_ptr<ConnectionState> watch(zmq::socket_t& sock, int port, bool connects);
    // Stops the monitor of `sock` (from the thread that uses it, before it is
    // closed or made anew). The reader reads on until the monitor's last event
    // and then lets its descriptors go. Never waits for the reader.
    static void unwatch(zmq::socket_t& sock);

    MonitorReader(const MonitorReader&) = delete;
    MonitorReader& operator=(const MonitorReader&) = delete;

private:
    explicit MonitorReader(zmq::context_t& context);
    struct Monitor;
    void run();
    void read_events(Monitor& m);

    zmq::context_t& context_;
    int wake_ = -1;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Monitor>> pending_;  // handed over, not yet read
};

}  // namespace kel::detail
