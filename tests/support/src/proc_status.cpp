/*
 * Reads a field from /proc/<pid>/status as bytes; it returns 0 when the field or the file is
 * missing.
 */
#include "kel_test/proc_status.hpp"

#include <fstream>

namespace kel_test {

std::size_t status_bytes(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string head = field + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(head, 0) == 0) return std::stoull(line.substr(head.size())) * 1024;  // written in kB
    return 0;
}

}  // namespace kel_test
