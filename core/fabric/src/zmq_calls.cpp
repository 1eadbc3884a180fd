#include "kel/fabric/zmq_calls.hpp"

#include <cerrno>

namespace kel {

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

bool send_part(zmq::socket_t& sock, zmq::message_t& msg, zmq::send_flags flags) {
    zmq::send_result_t sent;
    again_if_interrupted([&] { sent = sock.send(msg, flags); });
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
        if (zmq_setsockopt(sock.handle(), option, value, size) != 0) throw zmq::error_t();
    });
}

}  // namespace kel
