/*
 * Reads the kernel's IPv4 and IPv6 TCP tables from /proc, keeping each socket's ports, listening
 * state and inode. It then maps a set of inodes back to this process's descriptors through the
 * socket links in /proc/self/fd.
 */
#include "tcp_table.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kel::detail {

namespace {

constexpr const char* kListen = "0A";  // the state column of a listening socket

// The port is the hex after the last colon: "0100007F:1F90" gives 8080. Without a colon the result
// is -1.
int hex_port(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

}  // namespace

std::vector<TcpSocket> tcp_sockets() {
    std::vector<TcpSocket> sockets;
    // A table that cannot be opened gives no lines and is skipped without error.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            std::uint64_t inode = 0;
            // The inode is the tenth column; a line with fewer readable fields is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            sockets.push_back({hex_port(local), hex_port(remote), state == kListen, inode});
        }
    }
    return sockets;
}

std::vector<int> own_fds_of(const std::set<std::uint64_t>& inodes) {
    std::vector<int> fds;
    // An empty set needs no walk of /proc/self/fd.
    if (inodes.empty()) return fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return fds;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", and any entry whose name is not wholly a decimal number.
        if (end == entry->d_name || *end != '\0') continue;
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // Leaves one byte for the terminator written below.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long long inode = 0;
        // Only links of the form socket:[inode] whose inode is in the set count.
        if (std::sscanf(target, "socket:[%llu]", &inode) == 1 && inodes.count(inode)) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
}

}  // namespace kel::detail
