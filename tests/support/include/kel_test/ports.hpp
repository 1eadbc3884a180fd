#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>

namespace kel_test {
// A TCP port on 127.0.0.1 that was free a moment ago, below the kernel's
// ephemeral range, and reserved for this process until it ends: no other
// test process on the machine gets it from free_port meanwhile.
int free_port();
// Whether a socket listens on TCP port `port` (any address), from /proc/net.
// Waiting for it before connecting to a free port a child binds keeps the
// connecting side from meeting the port unbound: a connect to an unbound
// ephemeral port can end up connected to itself, for good.
bool listening(int port);
// Polls `listening` until true or `timeout` ran out.
bool wait_listening(int port, std::chrono::milliseconds timeout);
// Whether process `pid` holds a TCP socket whose connection to port `port`
// is being made (SYN sent, not answered), from /proc.
bool connecting_to(pid_t pid, int port);
// Polls `connecting_to` until true or `timeout` ran out.
bool wait_connecting_to(pid_t pid, int port, std::chrono::milliseconds timeout);
// The address of TCP port `port` on 127.0.0.1.
sockaddr_in loopback(int port);
}  // namespace kel_test
