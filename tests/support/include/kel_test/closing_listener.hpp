#pragma once
// A consumer that ends at once, again and again: a TCP listener on a free
// loopback port that accepts every connection and closes it before a word is
// said. A sender's socket connects, loses the connection and connects again
// at its reconnect interval, each time a connection made and lost; the count
// of connections taken shows how far that went.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace kel_test {

// Connections a sender makes to a consumer that ends again and again, in a
// test: each brings the sender's socket monitor at least two events
// (connected, disconnected), five times what a monitor's queue holds (1000).
inline constexpr std::size_t kManyConnections = 2500;

class ClosingListener {
public:
    ClosingListener();
    ~ClosingListener();
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;

    int port() const { return port_; }
    // Connections accepted and closed so far.
    std::size_t accepted() const { return accepted_; }
    // Waits until `count` connections were taken; false after `timeout`.
    bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();

    int port_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread thread_;
};

}  // namespace kel_test
