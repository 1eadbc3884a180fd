/*
 * Binds a ZeroMQ ROUTER on an ephemeral loopback port and serves it from one background thread.
 * The thread receives an identity and a payload, passes them to the handler or, without one,
 * decodes the payload and stores it through keep. It then sleeps pace before the next message, so
 * peers meet a slow reader. records and count read the stored list under mutex_. The destructor
 * sets done_ and joins the thread.
 */
#include "kel_test/slow_router.hpp"

#include <string>

#include "kel/codec.hpp"
#include "kel/fabric/worker.hpp"

namespace kel_test {

using namespace std::chrono_literals;

SlowRouter::SlowRouter(std::chrono::milliseconds pace, Handler handler, int rcvbuf, bool reading)
    : context_(1), socket_(context_, zmq::socket_type::router), reading_(reading) {
    socket_.set(zmq::sockopt::rcvhwm, 10);
    socket_.set(zmq::sockopt::linger, 0);
    // The receive buffer is set only for a positive rcvbuf. Zero or less leaves the default.
    if (rcvbuf > 0) socket_.set(zmq::sockopt::rcvbuf, rcvbuf);
    socket_.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
    port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    thread_ = std::thread([this, pace, handler = std::move(handler)] {
        while (!done_) {
            // While reading_ is false, nothing is received and messages wait in the socket. done_
            // is still checked every 10 ms, so the destructor can join.
            if (!reading_) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            // The 50 ms poll timeout bounds how long the loop can go without seeing done_.
            if (kel::poll_sockets(&item, 1, 50ms) <= 0) continue;
            zmq::message_t identity, payload;
            (void)kel::recv_part(socket_, identity);
            (void)kel::recv_part(socket_, payload);
            if (handler) {
                handler(socket_, identity, payload);
            } else {
                keep(payload);
            }
            std::this_thread::sleep_for(pace);
        }
    });
}

SlowRouter::~SlowRouter() {
    done_ = true;
    thread_.join();
}

void SlowRouter::keep(zmq::message_t& payload) {
    kel::Value record;
    try {
        // A payload that fails to decode is stored as an "undecodable: " text with the error, so
        // count still goes up for it.
        record = kel::decode(kel::adopt_message(std::move(payload)));
    } catch (const std::exception& e) {
        record = std::string("undecodable: ") + e.what();
    }
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    // Waiters are notified after the lock is released.
    changed_.notify_all();
}

std::vector<kel::Value> SlowRouter::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t SlowRouter::count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace kel_test
