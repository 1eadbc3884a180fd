/*
 * Wraps ZeroMQ socket and context calls so that an interrupted system call (EINTR) does not escape
 * as a failure. Most calls run inside again_if_interrupted, and the few that call the C API
 * directly loop on EINTR themselves. Send and receive report a call that moved no message as false
 * instead of throwing. Context termination runs on a detached thread, so a caller can stop waiting
 * at a deadline.
 */
#include "kel/fabric/zmq_calls.hpp"

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "kel/signal_free_thread.hpp"

namespace kel {

// Returns zmq::poll's count of ready items; an EINTR becomes -1 with every revents cleared, so
// callers reading revents see nothing ready rather than stale bits, while any other error is
// rethrown.
int poll_sockets(zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout) {
    try {
        return zmq::poll(items, count, timeout);
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) throw;
        for (std::size_t i = 0; i < count; ++i) items[i].revents = 0;
        return -1;
    }
}

int poll_sockets(std::vector<zmq::pollitem_t>& items, std::chrono::milliseconds timeout) {
    return poll_sockets(items.data(), items.size(), timeout);
}

// Has no overall limit: a slice that times out (0) or is interrupted (-1) just polls again, and
// only a ready socket ends the loop.
void wait_readable(zmq::socket_t& sock, std::chrono::milliseconds slice) {
    while (true) {
        // Built afresh each round so that revents starts at zero.
        zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
        if (poll_sockets(&item, 1, slice) > 0) return;
    }
}

bool send_part(zmq::socket_t& sock, zmq::message_t& msg, zmq::send_flags flags) {
    zmq::send_result_t sent;
    again_if_interrupted([&] { sent = sock.send(msg, flags); });
    // cppzmq returns an empty result when the send would block (EAGAIN), so false means nothing
    // was queued.
    return sent.has_value();
}

bool send_part(zmq::socket_t& sock, zmq::const_buffer bytes, zmq::send_flags flags) {
    zmq::send_result_t sent;
    again_if_interrupted([&] { sent = sock.send(bytes, flags); });
    return sent.has_value();
}

bool recv_part(zmq::socket_t& sock, zmq::message_t& msg, zmq::recv_flags flags) {
    zmq::recv_result_t got;
    again_if_interrupted([&] { got = sock.recv(msg, flags); });
    return got.has_value();
}

bool more_parts(zmq::socket_t& sock) {
    bool more = false;
    again_if_interrupted([&] { more = sock.get(zmq::sockopt::rcvmore) != 0; });
    return more;
}

int socket_events(zmq::socket_t& sock) {
    int events = 0;
    again_if_interrupted([&] { events = sock.get(zmq::sockopt::events); });
    return events;
}

void set_option(zmq::socket_t& sock, int option, const void* value, std::size_t size) {
    again_if_interrupted([&] {
        // The raw C call is used, so its failure is turned into zmq::error_t, which takes
        // zmq_errno.
        if (zmq_setsockopt(sock.handle(), option, value, size) != 0) throw zmq::error_t();
    });
}

void bind_socket(zmq::socket_t& sock, const std::string& address) {
    again_if_interrupted([&] { sock.bind(address); });
}

void connect_socket(zmq::socket_t& sock, const std::string& address) {
    again_if_interrupted([&] { sock.connect(address); });
}

void unbind_socket(zmq::socket_t& sock, const std::string& address) {
    again_if_interrupted([&] { sock.unbind(address); });
}

void disconnect_socket(zmq::socket_t& sock, const std::string& address) {
    again_if_interrupted([&] { sock.disconnect(address); });
}

void start_monitor(zmq::socket_t& sock, const std::string& address, int events) {
    again_if_interrupted([&] {
        if (zmq_socket_monitor(sock.handle(), address.c_str(), events) != 0) throw zmq::error_t();
    });
}

void stop_monitor(zmq::socket_t& sock) noexcept {
    // A null handle returns at once. Otherwise the loop retries only on EINTR, and any other
    // failure is dropped to keep the call noexcept.
    if (sock.handle() == nullptr) return;
    while (zmq_socket_monitor(sock.handle(), nullptr, 0) != 0 && zmq_errno() == EINTR) {
    }
}

void set_context_io_threads(zmq::context_t& context, int count) {
    again_if_interrupted([&] { context.set(zmq::ctxopt::io_threads, count); });
}

// Returns true only when zmq_ctx_term finishes by `deadline`; on false, the thread keeps
// terminating in the background.
bool terminate_context_by(zmq::context_t& context, std::chrono::steady_clock::time_point deadline) {
    // The shared promise lets the detached thread set it after this function has returned and
    // `ended` is gone.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    void* handle = context.handle();
    // A signal that lands inside zmq_ctx_term makes it return EINTR before it
    // is done: it is begun again, and the handover goes on where it was.
    thread_without_stop_signals([handle, done] {
        while (zmq_ctx_term(handle) != 0 && zmq_errno() == EINTR) {
        }
        done->set_value();
    }).detach();
    return ended.wait_until(deadline) == std::future_status::ready;
}

}  // namespace kel
