/*
 * Wraps a Linux pidfd for one process so a waiter can sleep until that process ends instead of
 * polling.
 */
#include "kel/process/end_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kel::process {

// fd_ is -1 when pidfd_open fails.
EndWatch::EndWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

EndWatch::~EndWatch() {
    if (fd_ >= 0) ::close(fd_);
}

EndWatch& EndWatch::operator=(EndWatch&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

bool EndWatch::wait_for(std::chrono::milliseconds timeout) const {
    // Without a pidfd this returns true at once, so callers must recheck the process themselves.
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    // Clamped to 0..2^30 ms so a long timeout fits poll's int argument.
    const int ms = static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1 << 30));
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;  // a pidfd becomes readable when its process ends
}

}  // namespace kel::process
