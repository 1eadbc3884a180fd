#include "kel/fabric/worker.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "kel/codec.hpp"
#include "kel/exit_flush.hpp"
#include "kel/json.hpp"
#include "kel/fabric/port.hpp"
#include "one_shots.hpp"

namespace kel {

namespace {

// Both maps are keyed by getpid, so a forked child gets a context of its own rather than its
// parent's.
struct ContextTable {
    std::mutex mutex;
    std::map<pid_t, zmq::context_t*> contexts;
    std::map<pid_t, int> io_threads;  // of each context, as made
};

// Never destroyed: contexts are never terminated and outlive every endpoint.
ContextTable& table() {
    static ContextTable* t = new ContextTable();
    return *t;
}

}  // namespace

// At normal process exit, give the process's context until the exit's one
// deadline to hand over what its sockets still hold (a one-shot sender's
// last message), as a terminated context would; never let exit hang on an
// unreachable peer. A signal during it changes nothing: the deadline was
// fixed when the exit began.
void flush_at_exit() {
    // Once a process has flushed, a second call in it returns at once.
    static pid_t flushed = 0;  // a forked child inherits its parent's registration too
    if (flushed == ::getpid()) return;
    flushed = ::getpid();
    zmq::context_t* ctx = nullptr;
    {
        std::lock_guard lock(table().mutex);
        auto it = table().contexts.find(::getpid());
        // A process that never made a context has nothing to flush.
        if (it == table().contexts.end()) return;
        // The lock is released before flushing, so a slow termination does not block other users
        // of the table.
        ctx = it->second;
    }
    const auto deadline = exit_flush_deadline();
    // One-shot senders are flushed even when the exit's bound is zero; only the context's
    // termination is skipped then.
    detail::flush_one_shots(deadline);
    if (exit_flush_ms() <= 0) return;
    terminate_context_by(*ctx, deadline);
}

zmq::message_t message_of(const Buffer& frame) {
    // An empty frame gives an empty message.
    if (frame.empty()) return zmq::message_t();
    // Frames under kCopiedFrame bytes are copied into the message. Larger ones are sent from
    // frame's own bytes, with a heap Buffer as the free callback's hint.
    if (frame.size() < kCopiedFrame) return zmq::message_t(frame.data(), frame.size());
    auto* keep = new Buffer(frame);  // released by ZeroMQ once the bytes are sent
    return zmq::message_t(const_cast<std::byte*>(frame.data()), frame.size(),
                          [](void*, void* hint) { delete static_cast<Buffer*>(hint); }, keep);
}

void send_encoded(zmq::socket_t& sock, const Value& v, zmq::send_flags flags) {
    zmq::message_t msg = message_of(encode(v).share());
    (void)send_part(sock, msg, flags);
}

Buffer adopt_message(zmq::message_t&& msg) {
    // The Buffer points into the message's bytes and keeps the message alive through `owner`.
    auto owner = std::make_shared<zmq::message_t>(std::move(msg));
    return Buffer(static_cast<const std::byte*>(owner->data()), owner->size(), owner);
}

void bind_at(zmq::socket_t& sock, const std::string& address) {
    try {
        bind_socket(sock, address);
    } catch (const zmq::error_t& e) {
        // BindFailure carries the errno and the address; open retries on EADDRINUSE.
        throw BindFailure(e.num(), address);
    }
}

void connect_to(zmq::socket_t& sock, const std::string& address) { connect_socket(sock, address); }

std::string Worker::address(const std::string& ip, const Value& port) {
    // port_value checks the port, and the text names the endpoint in its errors.
    return "tcp://" + ip + ":" + std::to_string(port_value(port, "the endpoint at " + ip));
}

std::map<pid_t, zmq::context_t*> Worker::contexts() {
    std::lock_guard lock(table().mutex);
    // Returns a copy made under the lock.
    return table().contexts;
}

int Worker::set_io_threads(int count) {
    // Has an effect only if this process has no context yet, and returns the count in force.
    // Example: a context made with 1 thread, then set_io_threads(4), returns 1.
    context_for_process(count);
    return io_threads();
}

int Worker::io_threads() {
    std::lock_guard lock(table().mutex);
    auto it = table().io_threads.find(::getpid());
    // A process without an entry reports the default of 1.
    return it == table().io_threads.end() ? 1 : it->second;
}

zmq::context_t& Worker::context_for_process(int io_threads) {
    ContextTable& t = table();
    std::lock_guard lock(t.mutex);
    pid_t pid = ::getpid();
    auto it = t.contexts.find(pid);
    // An existing context is returned unchanged, and the io_threads argument is then ignored.
    if (it != t.contexts.end()) return *it->second;
    auto* ctx = new zmq::context_t();
    // I/O threads start with the context's first socket: the count set now holds.
    if (io_threads != 1) set_context_io_threads(*ctx, io_threads);
    t.contexts.emplace(pid, ctx);
    t.io_threads[pid] = io_threads;
    static pid_t registered_for = 0;
    if (registered_for != pid) {  // once per process, forked children included
        registered_for = pid;
        // Registered after the context is in the table, so flush_at_exit will find it.
        std::atexit(flush_at_exit);
    }
    return *ctx;
}

std::string unique_routing_id() {
    static std::mutex mutex;
    static std::uint64_t count = 0;
    static std::mt19937_64 random{std::random_device{}()};
    std::lock_guard lock(mutex);
    // A counter and a random part together keep ids distinct within the process and across
    // processes.
    const std::uint64_t n = ++count, r = random();
    // Text without zero bytes: a ROUTER learns a sender's id also from the
    // connection's properties (PeerConnection), which are C strings.
    char id[64];
    // A pid of 0x1f4 and count 1 give "k1f4.1." followed by 16 hex digits.
    std::snprintf(id, sizeof id, "k%x.%llx.%016llx", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(r));
    return id;
}

// Leaves the socket unopened: open must be called before it is used. Both context_for_process
// calls return the same context.
Worker::Worker(Unopened, int type_, std::string ip_, const Value& port_, bool connect, const Options& options)
    : type(type_), ip(std::move(ip_)), port(port_), sock(context_for_process(), type_),
      context_(&context_for_process()), options_(options), connect_(connect) {
    send_dumps_ = &Worker::send_dumps_nofilter;
}

Worker::Worker(int type_, std::string ip_, const Value& port_, bool connect, zmq::context_t* context, Filter filter_,
               const Options& options)
    : type(type_), ip(std::move(ip_)), port(port_), filter(std::move(filter_)),
      sock(context ? *context : context_for_process(), type_),
      context_(context ? context : &context_for_process()), options_(options), connect_(connect) {
    // The send path is chosen once, by whether a filter was given.
    send_dumps_ = filter ? &Worker::send_dumps_filter : &Worker::send_dumps_nofilter;
    // Opens at once, with no bind retry.
    open({}, false);
}

void Worker::open(const std::function<void(zmq::socket_t&)>& before, bool retry_bind) {
    const std::string addr = address(ip, port);
    // Options are set before the routing id and before bind or connect.
    for (const auto& [option, value] : options_) setsockopt(option, value);
    if (type == ZMQ_DEALER || type == ZMQ_REQ) {
        // Each open makes a new id, so a renewed socket appears as a new peer.
        routing_id_ = unique_routing_id();
        set_option(sock, zmq::sockopt::routing_id, zmq::const_buffer(routing_id_.data(), routing_id_.size()));
    } else if (type == ZMQ_ROUTER) {
        // Lets a new connection with a known routing id take over from the old one.
        set_option(sock, zmq::sockopt::router_handover, 1);
    }
    // The caller's hook runs after every option and before connect or bind.
    if (before) before(sock);
    if (connect_) {
        connect_to(sock, addr);
        return;
    }
    // A listener closed just before may hold the port for a moment.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (true) {
        try {
            bind_at(sock, addr);
            return;
        } catch (const BindFailure& e) {
            // Rethrown unless retry is on, the error is EADDRINUSE and the second has not passed;
            // at 10 ms a try, that is about 100 tries.
            if (!retry_bind || e.num() != EADDRINUSE || std::chrono::steady_clock::now() >= until) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Worker::renew(const std::function<void(zmq::socket_t&)>& before) {
    if (sock) {
        // Linger 0 drops unsent messages, so close does not block.
        set_option(sock, zmq::sockopt::linger, 0);
        sock.close();
    }
    // The new socket stays on the same context as before.
    sock = zmq::socket_t(*context_, type);
    // Bind retry is on, since the port may still be held by the socket just closed.
    open(before, true);
}

void Worker::detach() {
    const std::string addr = address(ip, port);
    set_option(sock, zmq::sockopt::linger, 0);
    try {
        // Ends whichever of connect or bind was made.
        connect_ ? disconnect_socket(sock, addr) : unbind_socket(sock, addr);
    } catch (const zmq::error_t&) {
        // not connected or bound there: nothing to end
    }
}

void Worker::send_dumps_nofilter(const Value& m) { send_encoded(sock, m); }

void Worker::send_dumps_filter(const Value& m) {
    if (passes(m)) send_encoded(sock, m);
}

bool Worker::passes(const Value& m) const { return !filter || passes_scan_type(m.at("scan_type")); }

bool Worker::passes_scan_type(const Value& scan_type) const {
    if (!filter) return true;
    // Filter entries are checked in order by Value equality.
    for (const Value& accepted : *filter)
        if (accepted == scan_type) return true;
    return false;
}

void Worker::send_frame(const Buffer& frame, int flags) {
    zmq::message_t msg = message_of(frame);
    (void)send_part(sock, msg, static_cast<zmq::send_flags>(flags));
}

void Worker::send_dumps_id(const Bytes& id, const Value& m) {
    zmq::message_t msg = message_of(encode(m).share());  // encode first: a failure sends no half message
    (void)send_part(sock, zmq::buffer(id.view()), zmq::send_flags::sndmore);
    (void)send_part(sock, msg, zmq::send_flags::none);
}

void Worker::send_string_back(const Bytes& id, std::string_view msg) {
    (void)send_part(sock, zmq::buffer(id.view()), zmq::send_flags::sndmore);
    (void)send_part(sock, zmq::buffer(msg), zmq::send_flags::none);
}

Value Worker::recv_loads() { return decode(recv().buf); }

Bytes Worker::recv(int flags) {
    zmq::message_t msg;
    // A false result from recv_part throws, so callers of recv always get a frame.
    if (!recv_part(sock, msg, static_cast<zmq::recv_flags>(flags))) throw zmq::error_t();
    return Bytes(adopt_message(std::move(msg)));
}

Routed Worker::recv_routed(int flags) {
    std::optional<Routed> routed = read_routed(flags);
    if (!routed) throw zmq::error_t();
    return std::move(*routed);
}

std::optional<Routed> Worker::try_recv_routed() { return read_routed(ZMQ_DONTWAIT); }

std::optional<Routed> Worker::read_routed(int flags) {
    // Each frame is held by a shared_ptr so its Buffer can keep it alive without a copy.
    std::vector<std::shared_ptr<const zmq::message_t>> received;
    do {
        auto msg = std::make_shared<zmq::message_t>();
        // the message's rest is there once its first frame is
        if (!recv_part(sock, *msg, static_cast<zmq::recv_flags>(received.empty() ? flags : 0))) {
            if (received.empty()) return std::nullopt;
            // Failing after the first frame would leave a partial message, so it throws instead of
            // returning nullopt.
            throw zmq::error_t();
        }
        received.push_back(std::move(msg));
    } while (more_parts(sock));
    Routed routed;
    // Frame 0 is taken from the connection's identity, not from the raw first frame.
    routed.from = PeerConnection::of(received);
    routed.frames.reserve(received.size());
    routed.frames.push_back(routed.from.identity());
    for (std::size_t i = 1; i < received.size(); ++i) {
        const zmq::message_t& m = *received[i];
        routed.frames.emplace_back(Buffer(static_cast<const std::byte*>(m.data()), m.size(), std::move(received[i])));
    }
    return routed;
}

std::vector<Bytes> Worker::recv_multipart(int flags) {
    std::vector<Bytes> frames;
    do {
        frames.push_back(recv(frames.empty() ? flags : 0));  // the message's rest is there once its first frame is
    } while (more_parts(sock));
    return frames;
}

std::string Worker::recv_string(int flags) { return recv(flags).buf.str(); }

Value Worker::recv_json(int flags) { return loads_json(recv(flags).view()); }

void Worker::send(std::string_view frame, int flags) {
    (void)send_part(sock, zmq::buffer(frame), static_cast<zmq::send_flags>(flags));
}

void Worker::send_json(const Value& v, int flags) { send(dumps_json(v), flags); }

void Worker::setsockopt(int option, std::int64_t value) {
    // ZMQ_AFFINITY takes a uint64 and ZMQ_MAXMSGSIZE an int64; every other option takes an int, so
    // 2**31 throws.
    if (option == ZMQ_AFFINITY) {
        const auto wide = static_cast<std::uint64_t>(value);
        set_option(sock, option, &wide, sizeof wide);
    } else if (option == ZMQ_MAXMSGSIZE) {
        set_option(sock, option, &value, sizeof value);
    } else {
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
            throw std::out_of_range("socket option " + std::to_string(option) + " takes an int, not " +
                                    std::to_string(value));
        }
        const int narrow = static_cast<int>(value);
        set_option(sock, option, &narrow, sizeof narrow);
    }
}

bool Worker::poll_in(long timeout_ms) {
    zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
    // poll_sockets returns the number of ready items, so true means readable within the timeout.
    return poll_sockets(&item, 1, std::chrono::milliseconds(timeout_ms)) > 0;
}

}  // namespace kel
