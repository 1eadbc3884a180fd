#include "kel_test/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kel_test {

namespace {

// Whether a listening socket can be bound at 127.0.0.1:port now (0: the
// kernel's pick); the port bound, or 0.
int try_bind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    int bound = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        bound = ntohs(addr.sin_port);
    }
    ::close(fd);
    return bound;
}

// A port handed out by free_port is reserved for the life of the process
// that got it: this process holds a Unix socket bound at the abstract name
// "kel-test-port-<port>" (no file; the kernel frees the name when the
// process ends), and no other test process on the machine hands that port
// out while it is held, however long its owner takes to bind it.
class Reservations {
public:
    // Reserves `port`; false when another process (or this one) holds it.
    bool take(int port) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket for a port reservation failed: ") + std::strerror(errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string name = "kel-test-port-" + std::to_string(port);
        std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::close(fd);
            return false;
        }
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
        // The oldest reservations go first: a port handed out that long ago
        // has been bound (or given up) by now.
        while (held_.size() > kHeld) {
            ::close(held_.front());
            held_.pop_front();
        }
        return true;
    }

private:
    static constexpr std::size_t kHeld = 512;
    std::mutex mutex_;
    std::deque<int> held_;
};

// Never destroyed: reservations last until the process ends.
Reservations& reservations() {
    static Reservations* r = new Reservations();
    return *r;
}

// A port that is free now and reserved for this process, or 0.
int take_free(int port) {
    if (port != 0 && !reservations().take(port)) return 0;
    const int bound = try_bind(port);
    if (port == 0 && bound != 0 && !reservations().take(bound)) return 0;
    return bound;
}

// The lowest port the kernel hands out for outgoing connections.
int ephemeral_low() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low)) return 0;
    return low;
}

}  // namespace

// Ports below the kernel's ephemeral range: a port from inside it, free a
// moment ago, can be taken by any outgoing connection (every ZeroMQ connect
// of the tests running beside) before the test's server binds it. Each port
// handed out is reserved across processes (Reservations above), so two tests
// running beside each other never get the same one.
int free_port() {
    static const int low = ephemeral_low();
    constexpr int kFirst = 10000;
    if (low - kFirst >= 1000) {
        static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> any(kFirst, low - 1);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (int port = take_free(any(pick))) return port;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (int port = take_free(0)) return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

}  // namespace kel_test

namespace kel_test {

namespace {

// A row of the kernel's TCP tables (IPv4 and IPv6): its state, the local and
// the remote address (hex "ADDR:PORT") and the socket's inode.
struct TcpRow {
    std::string local, remote, state, inode;
};

template <typename Visit>
void for_each_tcp_row(Visit visit) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, queues, timer, retransmits, uid, timeout;
            TcpRow row;
            fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> uid >>
                timeout >> row.inode;
            visit(row);
        }
    }
}

bool ends_with_port(const std::string& address, const char* port_hex) {
    return address.size() > 5 && address.compare(address.size() - 5, 5, port_hex) == 0;
}

}  // namespace

bool listening(int port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    bool found = false;
    for_each_tcp_row([&](const TcpRow& row) { found = found || (row.state == "0A" && ends_with_port(row.local, wanted)); });
    return found;
}

bool connecting_to(pid_t pid, int port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    std::set<std::string> sockets;  // "socket:[inode]" of every such connection on the host
    for_each_tcp_row([&](const TcpRow& row) {
        if (row.state == "02" && ends_with_port(row.remote, wanted)) sockets.insert("socket:[" + row.inode + "]");
    });
    if (sockets.empty()) return false;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), unreadable);
        if (!unreadable && sockets.count(target.string())) return true;
    }
    return false;
}

bool wait_connecting_to(pid_t pid, int port, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!connecting_to(pid, port)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool wait_listening(int port, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!listening(port)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

sockaddr_in loopback(int port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
}

}  // namespace kel_test
