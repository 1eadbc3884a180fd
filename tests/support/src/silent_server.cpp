/*
 * Opens a TCP socket at a port from free_port on the loopback address, binds it and listens, but
 * has no accept call anywhere, so clients can connect yet never get a reply. The destructor closes
 * the socket.
 */
#include "kel_test/silent_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kel_test/ports.hpp"

namespace kel_test {

SilentServer::SilentServer() : port_(free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("silent server: socket: ") + std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port_));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 128) != 0) {
        // errno is saved before close, because close may change it.
        const int err = errno;
        ::close(fd_);
        throw std::runtime_error("silent server on port " + std::to_string(port_) + ": " + std::strerror(err));
    }
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace kel_test
