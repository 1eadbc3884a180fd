/*
 * Converts POSIX timespec values into FileTime, so the current wall clock and a file's last
 * modification time are compared on one scale.
 */
#include "kel/swmr/file_clock.hpp"

#include <sys/stat.h>
#include <time.h>

namespace kel::swmr {

namespace {

FileTime from_timespec(const timespec& t) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                  std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

FileTime file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return from_timespec(now);
}

std::optional<FileTime> last_change(const std::string& path) {
    struct stat st{};
    // Any stat failure, a missing file among them, yields nullopt instead of throwing.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return from_timespec(st.st_mtim);
}

}  // namespace kel::swmr
