/*
 * Provides ZeroMQ test endpoints on 127.0.0.1. A ROUTER socket binds to a port the kernel picks
 * and decodes each incoming message's payload, and a PUSH socket binds or connects to a given port
 * and sends raw or JSON frames. Linger is 0 on both, so closing never waits on unsent messages.
 */
#include "kel_test/router_sink.hpp"

#include "kel/codec.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/json.hpp"

namespace kel_test {

RouterSink::RouterSink() : context_(1), socket_(context_, zmq::socket_type::router) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind("tcp://127.0.0.1:*");
    std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
    // Because the bind used a wildcard port, the actual port is taken from last_endpoint after its
    // final colon.
    port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

std::optional<kel::Value> RouterSink::next(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
    if (kel::poll_sockets(&item, 1, timeout) <= 0) return std::nullopt;
    zmq::message_t id, payload;
    (void)kel::recv_part(socket_, id);
    (void)kel::recv_part(socket_, payload);
    return kel::decode(kel::adopt_message(std::move(payload)));
}

std::vector<kel::Value> RouterSink::take(std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<kel::Value> out;
    while (out.size() < n) {
        auto v = next(timeout);
        if (!v) break;
        out.push_back(std::move(*v));
    }
    return out;
}

Pusher::Pusher(int port, bool bind) : context_(1), socket_(context_, zmq::socket_type::push) {
    socket_.set(zmq::sockopt::linger, 0);
    std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    if (bind)
        socket_.bind(address);
    else
        socket_.connect(address);
}

void Pusher::send(std::string_view frame, bool more) {
    (void)kel::send_part(socket_, zmq::buffer(frame.data(), frame.size()),
                         more ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

void Pusher::send_json(const kel::Value& record, bool more) { send(kel::dumps_json(record), more); }

}  // namespace kel_test
