#pragma once
// A slow consumer behind a node under test: a ROUTER bound on a free loopback
// port, with a small receive queue (RCVHWM 10) and a small kernel buffer, that
// reads one message per `pace` on a thread of its own while reading is on,
// and keeps the decoded records in arrival order.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel_test {

class PacedSink {
public:
    explicit PacedSink(std::chrono::milliseconds pace, bool reading = true)
        : socket_(context_, zmq::socket_type::router), reading_(reading) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvhwm, 10);
        socket_.set(zmq::sockopt::rcvbuf, 64 * 1024);
        socket_.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
        thread_ = std::thread([this, pace] { loop(pace); });
    }
    ~PacedSink() {
        done_ = true;
        thread_.join();
    }
    PacedSink(const PacedSink&) = delete;
    PacedSink& operator=(const PacedSink&) = delete;

    int port() const { return port_; }
    void pause() { reading_ = false; }
    void resume() { reading_ = true; }

    std::vector<kel::Value> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }
    // Waits until `done` holds for the records so far; false after `timeout`.
    template <typename Pred> bool wait_until(Pred done, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (done(records_)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lock(mutex_);
        return done(records_);
    }

private:
    void loop(std::chrono::milliseconds pace) {
        while (!done_) {
            if (!reading_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) == 0) continue;
            zmq::message_t identity, payload;
            (void)socket_.recv(identity);
            (void)socket_.recv(payload);
            kel::Value record;
            try {
                record = kel::decode(kel::adopt_message(std::move(payload)));
            } catch (const std::exception& e) {
                record = std::string("undecodable: ") + e.what();
            }
            {
                std::lock_guard lock(mutex_);
                records_.push_back(std::move(record));
            }
            std::this_thread::sleep_for(pace);
        }
    }

    zmq::context_t context_{1};
    zmq::socket_t socket_;
    int port_ = 0;
    std::atomic<bool> reading_, done_{false};
    mutable std::mutex mutex_;
    std::vector<kel::Value> records_;
    std::thread thread_;
};

}  // namespace kel_test
