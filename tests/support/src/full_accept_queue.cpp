/*
 * Produces a loopback listening port whose accept queue is full, so that further connections to it
 * hang. fill opens nonblocking connections until one does not complete within 300 ms. Every
 * connection, including that last one, stays open until destruction. One constructor creates its
 * own listener with a backlog of 0 and never accepts on it; the other fills an existing port and
 * leaves that port's listener alone.
 */
#include "kel_test/full_accept_queue.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kel_test/ports.hpp"

namespace kel_test {

namespace {

[[noreturn]] void fails(const std::string& what) {
    throw std::runtime_error("full accept queue: " + what + ": " + std::strerror(errno));
}

}  // namespace

FullAcceptQueue::FullAcceptQueue() : port_(free_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fails("socket");
    const sockaddr_in at = loopback(port_);
    // A backlog of 0: the queue holds one connection.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 0) != 0) {
        // errno is saved across close so that fails reports the bind or listen error itself.
        const int error = errno;
        ::close(listener_);
        errno = error;
        fails("listen on port " + std::to_string(port_));
    }
    fill();
}

FullAcceptQueue::FullAcceptQueue(int port) : port_(port) { fill(); }

FullAcceptQueue::~FullAcceptQueue() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

void FullAcceptQueue::fill() {
    // Connections until one is not made within a while: the queue is full
    // (the kernel dropped that one's SYN). That one stays, waiting, too.
    constexpr int kMost = 20000;
    const sockaddr_in at = loopback(port_);
    for (int i = 0; i < kMost; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) fails("socket");
        fillers_.push_back(fd);
        // A connect that completes at once counts as queued, and the loop goes on to the next one.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) continue;
        if (errno != EINPROGRESS) fails("connect to port " + std::to_string(port_));
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 300);
        if (n < 0) fails("poll");
        if (n == 0) return;  // not made: the queue is full
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            errno = error;
            fails("connect to port " + std::to_string(port_));
        }
    }
    // This is reached only when all kMost connections completed, as happens when something keeps
    // accepting on the port.
    throw std::runtime_error("full accept queue: port " + std::to_string(port_) + " took " +
                             std::to_string(kMost) + " connections without its queue filling");
}

}  // namespace kel_test
