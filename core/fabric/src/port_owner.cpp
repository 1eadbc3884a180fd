/*
 * Gathers the inodes of sockets listening on the port, then checks whether any is among this
 * process's own descriptors.
 */
#include "port_owner.hpp"

#include "tcp_table.hpp"

namespace kel::detail {

bool port_listened_by_this_process(std::int64_t port) {
    std::set<std::uint64_t> inodes;
    for (const TcpSocket& s : tcp_sockets())
        if (s.listening && s.local_port == port && s.inode != 0) inodes.insert(s.inode);
    return !own_fds_of(inodes).empty();
}

}  // namespace kel::detail
