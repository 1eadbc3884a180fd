/*
 * Relays one TCP connection at a time, both ways, between a loopback port and a server port, and
 * can drop that connection on demand. A single thread in run polls a wake pipe, the listener and,
 * while a pair is open, both of the pair's sockets. cut and the destructor reach that thread by
 * setting cut_ or stop_ and writing a byte to the pipe. Bytes bound for the server are matched
 * against text set by watch, and wait_passed blocks on a condition variable until that text has
 * gone through.
 */
#include "kel_test/cut_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <vector>

#include "kel_test/ports.hpp"

namespace kel_test {

namespace {

void nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

CutRelay::CutRelay(int server_port) : server_port_(server_port), port_(free_port()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
        throw std::runtime_error("cut relay cannot listen");
    // The poll in run has no timeout, so a byte on this pipe is the only way to make the thread
    // look at cut_ or stop_.
    if (::pipe(wake_) != 0) throw std::runtime_error("cut relay: no pipe");
    thread_ = std::thread([this] { run(); });
}

CutRelay::~CutRelay() {
    stop_ = true;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    close_pair();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Spins until the relay thread has closed the pair and cleared cut_, so on return the connection
// is already gone.
void CutRelay::cut() {
    cut_ = true;
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    while (cut_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool CutRelay::wait_accepted(int count, std::chrono::milliseconds timeout) const {
    for (const auto end = std::chrono::steady_clock::now() + timeout; accepted_ < count;) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CutRelay::watch(const std::string& text) {
    std::lock_guard lock(mutex_);
    watched_ = text;
    tail_.clear();
    seen_ = false;
}

bool CutRelay::wait_passed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_; });
}

// Only the last watched_.size() bytes are kept, so text split across writes is still found:
// watching "abc", a write of "wxyza" leaves tail "yza", and a later "bc" makes "yzabc", a match.
void CutRelay::passed(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    // Does nothing until watch sets text, and nothing after a match until watch is called again.
    if (watched_.empty() || seen_) return;
    tail_.append(data, size);
    seen_ = tail_.find(watched_) != std::string::npos;
    if (tail_.size() > watched_.size()) tail_.erase(0, tail_.size() - watched_.size());
    if (seen_) changed_.notify_all();
}

void CutRelay::close_pair() {
    if (client_ >= 0) ::close(client_);
    if (server_ >= 0) ::close(server_);
    client_ = server_ = -1;
    for (auto& p : pending_) p.clear();  // what was in flight is lost with the connection
}

// One direction of the relayed connection: what `from` sent is written to
// `to`; while `to` cannot take it, nothing more is read from `from` (its
// sender is held back, as by a slow link). False when either side closed.
bool CutRelay::pass(int from, int to, std::string& pending, short from_events, short to_events) {
    // Pending data is flushed first, and `from` is read only once pending is empty, so each
    // direction holds at most one read's worth of data.
    if (!pending.empty() && (to_events & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t w = ::write(to, pending.data(), pending.size());
        if (w < 0 && errno != EAGAIN) return false;
        if (w > 0) {
            // Only bytes actually written toward the server are matched against the watched text.
            if (to == server_) passed(pending.data(), static_cast<std::size_t>(w));
            pending.erase(0, static_cast<std::size_t>(w));
        }
    }
    if (pending.empty() && (from_events & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        // Zero is end of stream; EAGAIN on the nonblocking socket just means there is nothing to
        // read yet.
        if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
        if (n > 0) pending.assign(buf, static_cast<std::size_t>(n));
    }
    return true;
}

void CutRelay::run() {
    while (!stop_) {
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        if (client_ >= 0) {
            // 2: the client, 3: the server; read a side only when what it sent before has gone on
            fds.push_back({client_, static_cast<short>((pending_[0].empty() ? POLLIN : 0) |
                                                       (pending_[1].empty() ? 0 : POLLOUT)), 0});
            fds.push_back({server_, static_cast<short>((pending_[1].empty() ? POLLIN : 0) |
                                                       (pending_[0].empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char c;
            (void)!::read(wake_[0], &c, 1);
            if (cut_) {
                close_pair();
                cut_ = false;
            }
            // Nothing else is handled this round, so the revents of sockets that were just closed
            // are never used.
            continue;
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept(listener_, nullptr, nullptr);
            if (c < 0) continue;
            close_pair();
            // counted before the server can see it: whatever the server does
            // because of this connection happens after accepted() counts it
            ++accepted_;
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(server_port_);
            // If the server refuses the connection, the client is closed but stays counted in
            // accepted_.
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(c);
                ::close(s);
                continue;
            }
            nonblocking(c);
            nonblocking(s);
            client_ = c;
            server_ = s;
            continue;
        }
        // Without a pair, fds has only two entries, so fds[2] and fds[3] don't exist.
        if (client_ < 0) continue;
        if (!pass(client_, server_, pending_[0], fds[2].revents, fds[3].revents) ||
            !pass(server_, client_, pending_[1], fds[3].revents, fds[2].revents))
            close_pair();
    }
}

}  // namespace kel_test
