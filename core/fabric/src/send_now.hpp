#pragma once
// Handing a message to a socket without waiting (internal to kel_fabric).
#include <cerrno>

#include <zmq.hpp>

namespace kel::detail {

// Hands `msg` to `sock` without waiting (`flags` hold dontwait): false when
// the socket has no room now, and `msg` is kept. A signal that interrupts
// the hand-over (SIGTERM) counts as no room too: the caller holds the
// message and tries again, it is never dropped for it.
inline bool send_now(zmq::socket_t& sock, zmq::message_t& msg, zmq::send_flags flags) {
    try {
        return sock.send(msg, flags).has_value();
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) throw;
        return false;
    }
}

}  // namespace kel::detail
