/*
 * Runs a loopback TCP listener whose background thread accepts each incoming connection, closes it
 * at once and counts it, so a test can face a peer that connects and then drops. The constructor
 * takes a port from free_port, listens on it and starts the thread. wait_accepted reads the count
 * from the test's own thread. The destructor sets stop_, joins the thread, which notices within
 * one poll period, and only then closes the socket.
 */
#include "kel_test/closing_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "kel_test/ports.hpp"

namespace kel_test {

ClosingListener::ClosingListener() : port_(free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("closing listener: no socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
        ::close(fd_);
        throw std::runtime_error("closing listener: cannot listen on port " + std::to_string(port_));
    }
    thread_ = std::thread([this] { run(); });
}

ClosingListener::~ClosingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void ClosingListener::run() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // A 100 ms timeout makes the loop check stop_ at least that often; a timeout or a poll
        // error just goes round again.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::close(c);
        ++accepted_;
    }
}

bool ClosingListener::wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (accepted_ < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kel_test
