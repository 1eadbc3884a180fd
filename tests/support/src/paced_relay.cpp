/*
 * Implements a loopback TCP relay that passes client-to-server bytes at once but lets
 * server-to-client bytes through at most piece_ per gap_ on each connection. One thread in run
 * owns every link and polls the listener plus each link's two sockets. passed_ is shared with
 * tests under a mutex and condition variable, so wait_passed can block until enough bytes have
 * gone through. The destructor sets done_ and joins, relying on the poll timeout of at most 100
 * ms.
 */
#include "kel_test/paced_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel_test/ports.hpp"

namespace kel_test {

namespace {

using Clock = std::chrono::steady_clock;

// Writes every byte (blocking); false when the peer is gone.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 from send, or any error other than EINTR, is taken to mean the peer is
        // gone.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One relayed connection: the client's socket and the server's, and how
// much the server side may still pass on before the next gap.
struct Link {
    int client = -1;
    int server = -1;
    // budget holds what the server side may still pass on; refill is the moment budget is reset to
    // piece_.
    std::size_t budget = 0;
    Clock::time_point refill{};
    ~Link() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

}  // namespace

PacedRelay::PacedRelay(int server_port, std::size_t piece, std::chrono::milliseconds gap)
    : port_(free_port()), server_port_(server_port), piece_(std::max<std::size_t>(piece, 1)), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = loopback(port_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 16) != 0) {
        const int err = errno;
        ::close(listener_);
        throw std::runtime_error("paced relay on port " + std::to_string(port_) + ": " + std::strerror(err));
    }
    thread_ = std::thread([this] { run(); });
}

PacedRelay::~PacedRelay() {
    done_ = true;
    thread_.join();
    ::close(listener_);
}

bool PacedRelay::wait_passed(std::size_t bytes, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return passed_ >= bytes; });
}

void PacedRelay::passed(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    passed_ += bytes;
    changed_.notify_all();
}

void PacedRelay::run() {
    std::vector<std::unique_ptr<Link>> links;
    // The buffer is at least piece_ bytes, because one read from the server may take a whole
    // budget.
    std::vector<char> buffer(std::max<std::size_t>(piece_, 64 * 1024));
    while (!done_) {
        const Clock::time_point now = Clock::now();
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        int timeout = 100;  // looks at done_ at least this often
        for (auto& link : links) {
            // The budget is reset, not added to, so unused budget never builds up. With piece 1000
            // and gap 50 ms, once 1000 bytes have passed, the server side waits until 50 ms after
            // the last refill.
            if (now >= link->refill) {
                link->budget = piece_;
                link->refill = now + gap_;
            }
            fds.push_back({link->client, POLLIN, 0});
            // The server's side is read only while the link may pass on.
            fds.push_back({link->budget > 0 ? link->server : -1, POLLIN, 0});
            if (link->budget == 0) {
                // This is rounded up so poll does not wake just before the refill and spin.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(link->refill - now).count();
                timeout = std::min(timeout, static_cast<int>(std::max<long>(wait, 0)));
            }
        }
        if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
        std::vector<std::size_t> gone;
        for (std::size_t k = 0; k < links.size(); ++k) {
            Link& link = *links[k];
            const pollfd& from_client = fds[1 + 2 * k];
            const pollfd& from_server = fds[2 + 2 * k];
            bool alive = true;
            if (from_client.revents) {
                const ssize_t n = ::recv(link.client, buffer.data(), buffer.size(), MSG_DONTWAIT);
                alive = n > 0 ? write_all(link.server, buffer.data(), static_cast<std::size_t>(n))
                              : (n < 0 && (errno == EAGAIN || errno == EINTR));
            }
            if (alive && from_server.revents) {
                const ssize_t n = ::recv(link.server, buffer.data(), link.budget, MSG_DONTWAIT);
                if (n > 0) {
                    link.budget -= static_cast<std::size_t>(n);
                    alive = write_all(link.client, buffer.data(), static_cast<std::size_t>(n));
                    passed(static_cast<std::size_t>(n));
                } else {
                    alive = n < 0 && (errno == EAGAIN || errno == EINTR);
                }
            }
            if (!alive) gone.push_back(k);
        }
        // Erasing from the highest index first keeps the earlier indexes valid.
        for (auto k = gone.rbegin(); k != gone.rend(); ++k) links.erase(links.begin() + static_cast<long>(*k));
        if (fds[0].revents & POLLIN) {
            auto link = std::make_unique<Link>();
            link->client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A small receive buffer: the server keeps what is not yet passed on.
            const int small = 64 * 1024;
            ::setsockopt(link->server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            const sockaddr_in at = loopback(server_port_);
            // When accept or connect fails, the link is dropped and its destructor closes whatever
            // socket was opened.
            if (link->client >= 0 &&
                ::connect(link->server, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
                links.push_back(std::move(link));
            }
        }
    }
}

}  // namespace kel_test
