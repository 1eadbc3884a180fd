#pragma once
// A TCP server on 127.0.0.1 that takes every connection and never answers:
// the kernel completes each handshake into the listening socket's queue and
// nothing ever reads or writes. A peer that waits for its reply waits for
// as long as it is willing to. Its port is also a port in use.
namespace kel_test {

class SilentServer {
public:
    SilentServer();  // on a port from free_port()
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kel_test
