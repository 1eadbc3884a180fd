#include "monitor_reader.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kel/fabric/worker.hpp"

namespace kel::detail {

namespace {

// The events read: connections made, accepted, lost and closed, and the end
// of the monitor (its last event).
constexpr int kEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED |
                        ZMQ_EVENT_MONITOR_STOPPED;

int make_eventfd() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

void post(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear(int fd) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// What the peer's kernel acknowledged on the connection of `fd`.
std::optional<std::uint64_t> acked_of(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    return info.tcpi_bytes_acked;
}

// Tries of a reading before the last one is taken as it is; one settles as
// soon as no acknowledgement arrives within the few microseconds it takes.
constexpr int kMostTries = 1000;

std::optional<WireCount> count_of(int fd) {
    if (fd < 0) return std::nullopt;
    // The kernel gives the two figures by two calls: bytes acknowledged
    // between them would be in neither. The acknowledged figure is read on
    // both sides of the queue's; when it did not move, the queue was read
    // while the acknowledged bytes were what both reads say, and the sum is
    // what the connection had taken at that moment.
    auto acked = acked_of(fd);
    if (!acked) return std::nullopt;
    for (int tries = 1;; ++tries) {
        // Bytes written and not yet acknowledged; readable after the close too.
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        const auto after = acked_of(fd);
        if (!after) return std::nullopt;
        // (never settled: the figure from before the queue's read, which
        // never counts a byte as gone out that had not)
        if (*after == *acked || tries == kMostTries) return WireCount{*acked, static_cast<std::uint64_t>(queued)};
        acked = after;
    }
}

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// A descriptor of our own for the connection ZeroMQ reported on `fd`, when
// `fd` still is that connection (its peer's port, or our own for a bound
// socket); -1 otherwise.
int own_copy(int fd, const ConnectionState& state) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int got = state.connects ? ::getpeername(copy, reinterpret_cast<sockaddr*>(&a), &len)
                                   : ::getsockname(copy, reinterpret_cast<sockaddr*>(&a), &len);
    if (got != 0 || port_of(a) != state.port) {
        ::close(copy);
        return -1;
    }
    return copy;
}

struct Registry {
    std::mutex mutex;
    std::map<void*, MonitorReader*> readers;
};

// Never destroyed: a reader lives as long as its context, which is never
// terminated before the process ends.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

std::string next_address() {
    static std::atomic<unsigned long> count{0};
    return "inproc://kel-connection-monitor-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

}  // namespace

ConnectionState::ConnectionState() : wake(make_eventfd()) {}

ConnectionState::~ConnectionState() {
    for (const auto& [fd, copy] : live)
        if (copy >= 0) ::close(copy);
    ::close(wake);
}

bool ConnectionState::live_besides(std::uint64_t inode) const {
    for (const auto& [fd, copy] : live) {
        struct stat st{};
        if (copy >= 0 && ::fstat(copy, &st) == 0 && st.st_ino != inode) return true;
    }
    return false;
}

WireCount ConnectionState::count_live() const {
    WireCount sum;
    for (const auto& [fd, copy] : live) {
        if (auto c = count_of(copy)) {
            sum.acked += c->acked;
            sum.queued += c->queued;
        }
    }
    return sum;
}

void ConnectionState::seal_live() const {
    for (const auto& [fd, copy] : live)
        if (copy >= 0) ::shutdown(copy, SHUT_WR);
}

bool ConnectionState::take_change() {
    // a plain read first: the sender looks after every message, a change is rare
    if (!changed.load(std::memory_order_relaxed) || !changed.exchange(false)) return false;
    clear(wake);
    return true;
}

void ConnectionState::signal() {
    changed = true;
    post(wake);
}

struct MonitorReader::Monitor {
    zmq::socket_t socket;
    std::shared_ptr<ConnectionState> state;
    bool ended = false;
};

MonitorReader& MonitorReader::of(zmq::context_t& context) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.readers.find(context.handle());
    if (it != r.readers.end()) return *it->second;
    auto* reader = new MonitorReader(context);
    r.readers.emplace(context.handle(), reader);
    return *reader;
}

MonitorReader::MonitorReader(zmq::context_t& context) : context_(context), wake_(make_eventfd()) {
    // The reader takes no signal: a stop signal goes to the threads that act on it.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread([this] { run(); }).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

std::shared_ptr<ConnectionState> MonitorReader::watch(zmq::socket_t& sock, int port, bool connects) {
    auto state = std::make_shared<ConnectionState>();
    state->port = port;
    state->connects = connects;
    state->unconnected_since = ConnectionState::Clock::now();
    const std::string address = next_address();
    start_monitor(sock, address, kEvents);
    auto m = std::make_unique<Monitor>();
    m->state = state;
    m->socket = zmq::socket_t(context_, ZMQ_PAIR);
    // No bound on the monitor's queue: ZeroMQ never waits to hand over an event.
    set_option(m->socket, zmq::sockopt::rcvhwm, 0);
    set_option(m->socket, zmq::sockopt::linger, 0);
    connect_to(m->socket, address);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(m));
    }
    post(wake_);
    return state;
}

void MonitorReader::unwatch(zmq::socket_t& sock) { stop_monitor(sock); }

void MonitorReader::run() {
    std::vector<std::unique_ptr<Monitor>> monitors;
    std::vector<zmq::pollitem_t> items;
    while (true) {
        items.clear();
        items.push_back({nullptr, wake_, ZMQ_POLLIN, 0});
        for (const auto& m : monitors) items.push_back({m->socket.handle(), 0, ZMQ_POLLIN, 0});
        try {
            if (poll_sockets(items, std::chrono::milliseconds(-1)) < 0) continue;  // a signal (none is taken here)
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) break;  // the context ends: so does its reader
            continue;
        }
        try {
            for (std::size_t i = 0; i < monitors.size(); ++i)
                if (items[i + 1].revents & ZMQ_POLLIN) read_events(*monitors[i]);
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM) break;
        }
        std::erase_if(monitors, [](const auto& m) { return m->ended; });
        if (items[0].revents & ZMQ_POLLIN) {
            clear(wake_);
            std::lock_guard lock(mutex_);
            while (!pending_.empty()) {
                monitors.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
        }
    }
    monitors.clear();  // closes their sockets, so the context can end
    std::lock_guard lock(mutex_);
    pending_.clear();
}

void MonitorReader::read_events(Monitor& m) {
    ConnectionState& state = *m.state;
    while (!m.ended) {
        zmq::message_t event, endpoint;
        if (!recv_part(m.socket, event, zmq::recv_flags::dontwait)) return;
        if (event.more()) (void)recv_part(m.socket, endpoint, zmq::recv_flags::dontwait);
        if (event.size() < 6) continue;
        std::uint16_t id = 0;
        std::uint32_t value = 0;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        const int fd = static_cast<int>(value);
        std::lock_guard lock(state.mutex);
        if (id == ZMQ_EVENT_CONNECTED || id == ZMQ_EVENT_ACCEPTED) {
            if (auto old = state.live.find(fd); old != state.live.end() && old->second >= 0) ::close(old->second);
            state.live[fd] = own_copy(fd, state);
            state.unconnected_since.reset();
            state.signal();
        } else if (id == ZMQ_EVENT_DISCONNECTED || id == ZMQ_EVENT_CLOSED) {
            auto it = state.live.find(fd);
            if (it == state.live.end()) continue;  // a connection that was never made
            state.closed.push_back({count_of(it->second)});
            if (it->second >= 0) ::close(it->second);
            state.live.erase(it);
            if (state.live.empty()) state.unconnected_since = ConnectionState::Clock::now();
            state.signal();
        } else if (id == ZMQ_EVENT_MONITOR_STOPPED) {
            // The socket is closed or made anew: its connections go with it.
            for (const auto& [live_fd, copy] : state.live)
                if (copy >= 0) ::close(copy);
            state.live.clear();
            m.ended = true;
        }
    }
}

}  // namespace kel::detail
