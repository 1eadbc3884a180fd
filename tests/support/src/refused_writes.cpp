/*
 * Sets a process's file-size soft limit through prlimit, or raises it to the hard maximum when no
 * byte count is given. It also builds a LeakSanitizer environment that appends a suppressions file
 * to any existing LSAN_OPTIONS.
 */
#include "kel_test/refused_writes.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kel_test {

void limit_file_size(pid_t pid, std::optional<std::uint64_t> bytes) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) throw std::runtime_error(std::strerror(errno));
    limit.rlim_cur = bytes ? static_cast<rlim_t>(*bytes) : limit.rlim_max;
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) throw std::runtime_error(std::strerror(errno));
}

std::map<std::string, std::string> failed_close_env() {
    const char* options = std::getenv("LSAN_OPTIONS");
    return {{"LSAN_OPTIONS", (options && *options ? std::string(options) + ":" : std::string()) +
                                 "suppressions=" KEL_SUPPORT_SOURCE_DIR "/hdf5_failed_close.supp"}};
}

}  // namespace kel_test
