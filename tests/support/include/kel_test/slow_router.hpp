#pragma once
// A consumer that reads slowly: a ROUTER bound on a free loopback port, on
// its own context and thread, with a receive queue of 10 messages (and, when
// given, a small kernel receive buffer), reading one message (identity and
// payload) per `pace` and handing it to a handler on that thread while it
// reads. pause() makes it stop reading for good.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <zmq.hpp>

namespace kel_test {

class SlowRouter {
public:
    // Runs on the router's thread; may answer on the socket.
    using Handler = std::function<void(zmq::socket_t& socket, zmq::message_t& identity, zmq::message_t& payload)>;

    SlowRouter(std::chrono::milliseconds pace, Handler handler, int rcvbuf = 0);
    ~SlowRouter();
    SlowRouter(const SlowRouter&) = delete;
    SlowRouter& operator=(const SlowRouter&) = delete;

    int port() const { return port_; }
    // Stops reading (from the handler too); what is queued stays unread.
    void pause() { reading_ = false; }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    int port_ = 0;
    std::atomic<bool> reading_{true}, done_{false};
    std::thread thread_;
};

}  // namespace kel_test
