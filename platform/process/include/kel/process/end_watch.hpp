#pragma once
// EndWatch: tells when a process has ended, in any process that holds it,
// not only the ended one's parent: a pidfd, which a fork hands down. A
// reader started after another one waits with it for the earlier one's end.
#include <sys/types.h>

#include <chrono>

namespace kel::process {

class EndWatch {
public:
    // Watches nothing: ended.
    EndWatch() = default;
    // Watches process `pid` (its parent has not reaped it yet); a process
    // that cannot be watched any more (already gone) counts as ended.
    explicit EndWatch(pid_t pid);
    ~EndWatch();
    EndWatch(EndWatch&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    EndWatch& operator=(EndWatch&& o) noexcept;
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

    // Waits up to `timeout` for the process's end; true once it has ended.
    bool wait_for(std::chrono::milliseconds timeout) const;
    // True while a process is watched (not yet seen ended or let go).
    bool watching() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kel::process
