#pragma once
// The downstream end of a node under test: a ROUTER bound on a free loopback
// port (the node's DEALER connects to it) that hands out the decoded records.
#include <chrono>
#include <optional>
#include <vector>

#include <zmq.hpp>

#include "kel/value.hpp"

namespace kel_test {

class RouterSink {
public:
    RouterSink();
    RouterSink(const RouterSink&) = delete;
    RouterSink& operator=(const RouterSink&) = delete;

    int port() const { return port_; }
    // The next record, or nothing after `timeout`.
    std::optional<kel::Value> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next `n` records; fewer when one does not come within `timeout`.
    std::vector<kel::Value> take(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    int port_ = 0;
};

// A PUSH socket on its own context, connected or bound at tcp://127.0.0.1:port.
class Pusher {
public:
    Pusher(int port, bool bind);
    void send(std::string_view frame, bool more = false);
    void send_json(const kel::Value& record, bool more = false);

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

}  // namespace kel_test
