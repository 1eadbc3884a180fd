#pragma once
// The ZeroMQ calls of every program, safe against a signal.
//
// A signal (SIGTERM, SIGINT) that lands inside a ZeroMQ call makes it fail
// with EINTR, and always before the call did anything: nothing was sent,
// nothing was read, no option changed. A signal only starts a program's exit
// (its handler sets the stop flag), so no call may end the program for it.
// Every ZeroMQ call goes through these:
// - a poll returns "nothing ready" (every revents cleared, -1): the caller's
//   own loop looks at its stop flag next, as after a slice without news;
// - every other call is simply made again: a send (its message was not
//   taken), a receive, an option. A receive that may block is only made when
//   the caller knows a message waits (a poll said so, or it is the rest of a
//   multipart message), so made again it returns at once; a caller that must
//   see its stop flag while nothing comes waits in a poll (in slices) first.
// So a multipart message is never left half read or half sent.
//
// No other file of a program calls ZeroMQ itself (zmq_*, zmq::poll, a
// socket's send, recv, set, get, bind, connect, monitor): the test
// zmq_calls_rule lists every such call outside this file and fails on any,
// and every receive that may block where no poll came first.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace kel {

// Runs `call`, one ZeroMQ call, again while a signal interrupts it.
template <typename Call>
void again_if_interrupted(Call&& call) {
    while (true) {
        try {
            call();
            return;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

// zmq::poll over `items` for at most `timeout` (negative: without limit):
// the number of items ready (0 at the time-out), or -1 with every revents
// cleared when a signal came first.
int poll_sockets(zmq::pollitem_t* items, std::size_t count, std::chrono::milliseconds timeout);
int poll_sockets(std::vector<zmq::pollitem_t>& items, std::chrono::milliseconds timeout);

// Waits until `sock` has a message to read, polling in slices of `slice`,
// without limit: a signal ends no wait, the next slice follows.
void wait_readable(zmq::socket_t& sock, std::chrono::milliseconds slice);

// One frame handed to `sock`: true once taken, false when a send with
// dontwait finds no room (`msg` is kept, for the caller to try again).
bool send_part(zmq::socket_t& sock, zmq::message_t& msg, zmq::send_flags flags);
bool send_part(zmq::socket_t& sock, zmq::const_buffer bytes, zmq::send_flags flags);

// One frame read from `sock` into `msg`: true once read, false when a read
// with dontwait finds nothing.
bool recv_part(zmq::socket_t& sock, zmq::message_t& msg, zmq::recv_flags flags = zmq::recv_flags::none);

// Whether the message whose frame was just read has more frames (ZMQ_RCVMORE).
bool more_parts(zmq::socket_t& sock);

// The socket's ZMQ_EVENTS (ZMQ_POLLIN, ZMQ_POLLOUT).
int socket_events(zmq::socket_t& sock);

// Sets a socket option: one of zmq::sockopt (set_option(sock,
// zmq::sockopt::linger, 0)), or by its number from `size` bytes at `value`.
// Throws zmq::error_t when ZeroMQ refuses it.
template <typename Option, typename Value>
void set_option(zmq::socket_t& sock, Option option, const Value& value) {
    again_if_interrupted([&] { sock.set(option, value); });
}
void set_option(zmq::socket_t& sock, int option, const void* value, std::size_t size);

// Binds, connects, unbinds or disconnects `sock` at `address`; throws
// zmq::error_t when ZeroMQ refuses.
void bind_socket(zmq::socket_t& sock, const std::string& address);
void connect_socket(zmq::socket_t& sock, const std::string& address);
void unbind_socket(zmq::socket_t& sock, const std::string& address);
void disconnect_socket(zmq::socket_t& sock, const std::string& address);

// Starts the monitor of `sock`: its `events` go to a PAIR socket bound at the
// inproc `address`. Throws zmq::error_t when ZeroMQ refuses.
void start_monitor(zmq::socket_t& sock, const std::string& address, int events);
// Stops the monitor of `sock` (none, or a context that ends: nothing happens).
void stop_monitor(zmq::socket_t& sock) noexcept;

// The number of I/O threads of a context, set before its first socket.
void set_context_io_threads(zmq::context_t& context, int count);

// Terminates `context` (zmq_ctx_term: every socket closed, what they still
// queue handed over as their linger allows), waiting at most until
// `deadline`: true when it ended by then. The termination runs on a thread
// of its own that takes no stop signal and begins it again after any other
// signal, so a signal during it neither ends nor shortens it; at the
// deadline it is left to the process's end.
bool terminate_context_by(zmq::context_t& context, std::chrono::steady_clock::time_point deadline);

}  // namespace kel
