#pragma once
// Worker: one messaging endpoint. One ZeroMQ socket on TCP, connected or bound
// when made, with the system's frame forms on top: one encoded value per
// frame (optionally filtered by the record's scan_type), replies addressed by
// a ROUTER identity frame, and the plain socket operations.
//
// All endpoints of a process share one context, kept in a table keyed by the
// process id; a forked child makes its own with its first endpoint. Contexts
// are never terminated. A process that relays frames may give its context
// more than one I/O thread before its first endpoint (set_io_threads).
//
// Identities: every DEALER and REQ socket gets a routing id of its own when
// it is made (unique_routing_id), and every ROUTER lets a peer that
// reconnects with a routing id it knows take that identity over
// (ZMQ_ROUTER_HANDOVER). So replies reach the live connection of a sender
// whose kept socket ZeroMQ reconnected (a dropped TCP connection), and a
// socket made anew (renew) is a new sender. Which connection a message came
// over the receiver tells by its PeerConnection (recv_routed): across a
// reconnect ZeroMQ promises neither order nor delivery. A peer that sets no
// routing id gets one ZeroMQ makes up for each connection (a zero byte
// first).
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "kel/exit_flush.hpp"
#include "kel/fabric/peer_connection.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/zmq_calls.hpp"
#include "kel/value.hpp"

namespace kel {

// A bind that failed: ZeroMQ's error (num(), what()) and the address tried.
class BindFailure : public zmq::error_t {
public:
    BindFailure(int num, std::string address) : zmq::error_t(num), address_(std::move(address)) {}
    const std::string& address() const { return address_; }

private:
    std::string address_;
};

// Binds `sock` at `address` ("tcp://ip:port"); throws BindFailure when it cannot.
void bind_at(zmq::socket_t& sock, const std::string& address);
// Connects `sock` to `address`; throws zmq::error_t when it cannot.
void connect_to(zmq::socket_t& sock, const std::string& address);

// One message a ROUTER read: every frame, the sender's identity first, and
// the connection it came over.
struct Routed {
    PeerConnection from;
    std::vector<Bytes> frames;
};

class Worker {
public:
    using Filter = std::optional<std::vector<Value>>;
    // Integer socket options (ZMQ_RCVHWM, ZMQ_LINGER, ZMQ_AFFINITY, ...) set
    // before the socket binds or connects; a bound socket hands them to every
    // connection. Each goes in the width ZeroMQ expects (see setsockopt).
    using Options = std::vector<std::pair<int, std::int64_t>>;

    // `port` is an integer or its decimal text, in 1-65535 (PortError
    // otherwise, before anything binds or connects). Connects when `connect`
    // is true, binds otherwise. Throws zmq::error_t on a bad type or address,
    // BindFailure when the bind fails.
    Worker(int type, std::string ip, const Value& port, bool connect = true, zmq::context_t* context = nullptr,
           Filter filter = std::nullopt, const Options& options = {});
    virtual ~Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int type;
    std::string ip;
    Value port;
    Filter filter;
    zmq::socket_t sock;

    // Sends through the operation chosen at construction.
    void send_dumps(const Value& m) { (this->*send_dumps_)(m); }
    void send_dumps_nofilter(const Value& m);
    // Sends only when m["scan_type"] equals an entry of `filter`; a record
    // without scan_type throws KeyError and sends nothing.
    void send_dumps_filter(const Value& m);
    // Whether the send chosen at construction lets `m` through: always without
    // a filter; with one, as send_dumps_filter decides (KeyError without scan_type).
    bool passes(const Value& m) const;
    // The same decision on a record's scan_type alone.
    bool passes_scan_type(const Value& scan_type) const;
    // Sends an already encoded frame as it is, handed over by message_of()
    // (one encoding can serve several endpoints). An endpoint kind may hold
    // the frame back instead of waiting (see HeldOutput).
    virtual void send_frame(const Buffer& frame, int flags = 0);
    // Identity frame, then the encoded value; no filter.
    void send_dumps_id(const Bytes& id, const Value& m);
    // Identity frame, then the UTF-8 text.
    void send_string_back(const Bytes& id, std::string_view msg);
    // One frame, decoded; throws DecodeError on a frame that is not a value (the frame is consumed).
    Value recv_loads();

    // Plain socket operations, each safe against a signal (zmq_calls.hpp): a
    // send or receive interrupted is made again, so a receive that may block
    // is made only once a poll (poll_in) said a message waits.
    Bytes recv(int flags = 0);
    std::vector<Bytes> recv_multipart(int flags = 0);
    // A ROUTER's read of one whole message, with the connection it came over
    // (replies go to `from.reply_to()`, see PeerConnection).
    Routed recv_routed(int flags = 0);
    // The same without waiting: nothing when no message waits. A loop that
    // reads messages back to back tries this before it polls: a message
    // already queued then costs no system call of ZeroMQ's.
    std::optional<Routed> try_recv_routed();
    std::string recv_string(int flags = 0);
    Value recv_json(int flags = 0);
    void send(std::string_view frame, int flags = 0);
    void send(const Bytes& frame, int flags = 0) { send(frame.view(), flags); }
    void send_json(const Value& v, int flags = 0);
    void close() { sock.close(); }
    // Closes the socket with linger 0, so that what ZeroMQ still queues for
    // its peers is dropped, and makes it anew: same type, options and
    // address, connected or bound again (a bind is retried for up to a
    // second while the old listener lets the port go). `before` is called
    // with the new socket before it connects or binds (e.g. to start a
    // monitor that sees its first connection). Throws zmq::error_t when it
    // cannot connect or bind.
    void renew(const std::function<void(zmq::socket_t&)>& before = {});
    // Ends the socket's connections at its address and any reconnection to
    // it: a connecting socket disconnects, a bound one unbinds. What ZeroMQ
    // still queues for them is dropped (linger 0). The socket stays until
    // renew or close; an address it no longer has is no error.
    void detach();
    // Sets an integer option in the width ZeroMQ expects: 64 bits for
    // ZMQ_AFFINITY and ZMQ_MAXMSGSIZE, an int for the others (a value out of
    // the int range throws std::out_of_range).
    void setsockopt(int option, std::int64_t value);
    // Waits up to `timeout_ms` (-1: without limit) for a frame to read; false
    // too when a signal ends the wait (the caller looks at its stop flag).
    bool poll_in(long timeout_ms);

    // The address text "tcp://{ip}:{port}"; throws PortError on a port outside 1-65535.
    static std::string address(const std::string& ip, const Value& port);
    // The context the socket was made in.
    zmq::context_t& context() { return *context_; }
    // Whether the socket connects to its address (true) or binds it.
    bool connects() const { return connect_; }
    // The routing id of the socket, as its ROUTER peers see it (empty for a
    // socket type that has none).
    std::string routing_id() const { return routing_id_; }
    // The process-wide context table (a copy of it), for inspection.
    static std::map<pid_t, zmq::context_t*> contexts();
    // Makes the process's context with `count` I/O threads when the process
    // has none yet, and returns the number of I/O threads its context runs
    // (a context made earlier keeps its own). Call before the first endpoint.
    static int set_io_threads(int count);
    // The number of I/O threads of the process's context (1 when it has none yet).
    static int io_threads();

protected:
    // Makes the socket without connecting or binding it: a derived endpoint
    // opens it itself (renew), e.g. once a monitor is in place.
    struct Unopened {};
    Worker(Unopened, int type, std::string ip, const Value& port, bool connect, const Options& options);

private:
    void open(const std::function<void(zmq::socket_t&)>& before, bool retry_bind);
    // One whole routed message; nothing when its first frame is not there
    // (ZMQ_DONTWAIT).
    std::optional<Routed> read_routed(int flags);
    std::string routing_id_;

    void (Worker::*send_dumps_)(const Value&);
    zmq::context_t* context_;
    Options options_;
    bool connect_;
    static zmq::context_t& context_for_process(int io_threads = 1);
};

// A routing id no other socket has, in this process or another: a text
// without zero bytes ("k", then the process id, a per-process count and
// random bits, in hex), whose first byte is no zero byte (ZeroMQ's own ids
// begin with one).
std::string unique_routing_id();

// Gives this process's context until the exit flush's deadline
// (exit_flush.hpp) to hand over what its closed sockets still hold; once per
// process. Runs at normal exit; a process that ends with _exit calls it first.
void flush_at_exit();

// Sends an encoded value on any socket as message_of() hands it over.
void send_encoded(zmq::socket_t& sock, const Value& v, zmq::send_flags flags = zmq::send_flags::none);
// A message that shares the buffer's bytes and keeps them alive until sent;
// a frame smaller than kCopiedFrame is copied instead, which costs less than
// the two allocations sharing takes.
inline constexpr std::size_t kCopiedFrame = 2048;
zmq::message_t message_of(const Buffer& frame);
// Wraps a received message as a Buffer sharing its bytes.
Buffer adopt_message(zmq::message_t&& msg);

}  // namespace kel
