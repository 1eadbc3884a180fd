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
#include <chrono>
#include <cstddef>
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

}  // namespace kel
