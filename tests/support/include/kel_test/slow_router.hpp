#pragma once
// A consumer that reads slowly, standing behind a node under test: a ROUTER
// bound on a free loopback port, on its own context and thread, with a
// receive queue of 10 messages (and, when given, a small kernel receive
// buffer), reading one message (identity and payload) per `pace` while
// reading is on. Each message goes to the handler when one is given (on the
// router's thread, which may answer on the socket); otherwise it is decoded
// and kept, in arrival order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "kel/value.hpp"

namespace kel_test {

class SlowRouter {
public:
    // Runs on the router's thread; may answer on the socket.
    using Handler = std::function<void(zmq::socket_t& socket, zmq::message_t& identity, zmq::message_t& payload)>;

    // `rcvbuf`: the kernel receive buffer in bytes (0: the system's);
    // `reading`: whether it reads from the start (else from resume()).
    explicit SlowRouter(std::chrono::milliseconds pace, Handler handler = {}, int rcvbuf = 0, bool reading = true);
    ~SlowRouter();
    SlowRouter(const SlowRouter&) = delete;
    SlowRouter& operator=(const SlowRouter&) = delete;

    int port() const { return port_; }
    // Stops reading (also from the handler); what is queued stays unread.
    void pause() { reading_ = false; }
    void resume() { reading_ = true; }

    // Without a handler: the records read so far (a text "undecodable: ..."
    // for a payload that does not decode), and how many.
    std::vector<kel::Value> records() const;
    std::size_t count() const;
    // Waits until `done` holds for the records so far; false after `timeout`.
    template <typename Pred>
    bool wait_until(Pred done, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(records_); });
    }

private:
    void keep(zmq::message_t& payload);

    zmq::context_t context_;
    zmq::socket_t socket_;
    int port_ = 0;
    std::atomic<bool> reading_, done_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<kel::Value> records_;
    std::thread thread_;
};

}  // namespace kel_test
