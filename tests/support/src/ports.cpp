#include "kel_test/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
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
// of the tests running beside) before the test's server binds it.
int free_port() {
    static const int low = ephemeral_low();
    constexpr int kFirst = 10000;
    if (low - kFirst >= 1000) {
        static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> any(kFirst, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (int port = try_bind(any(pick))) return port;
        }
    }
    if (int port = try_bind(0)) return port;
    throw std::runtime_error("no free port on 127.0.0.1");
}

}  // namespace kel_test

namespace kel_test {

bool listening(int port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
        }
    }
    return false;
}

bool wait_listening(int port, std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!listening(port)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kel_test
