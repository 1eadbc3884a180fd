#include "port_owner.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace kel::detail {

namespace {

constexpr const char* kListen = "0A";  // the state column of a listening socket

// The inodes of the sockets listening on `port` in one /proc/net table.
void listening_inodes(const char* table, std::int64_t port, std::set<std::string>& inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (state != kListen || colon == std::string::npos) continue;
        if (std::stoll(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
}

}  // namespace

bool port_listened_by_this_process(std::int64_t port) {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (ec) continue;
        const std::string text = target.string();  // "socket:[<inode>]"
        if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9))) return true;
    }
    return false;
}

}  // namespace kel::detail
