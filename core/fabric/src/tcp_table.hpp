#pragma once
// The host's TCP sockets as the kernel lists them (/proc/net/tcp and tcp6),
// and which of them this process holds (internal to kel_fabric).
#include <cstdint>
#include <set>
#include <vector>

namespace kel::detail {

struct TcpSocket {
    int local_port = 0;
    int remote_port = 0;
    bool listening = false;
    std::uint64_t inode = 0;
};

// Every TCP socket of the host, IPv4 and IPv6.
std::vector<TcpSocket> tcp_sockets();
// This process's descriptors of the sockets with the given inodes.
std::vector<int> own_fds_of(const std::set<std::uint64_t>& inodes);

}  // namespace kel::detail
