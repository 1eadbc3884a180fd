/*
 * Watches a folder through inotify and keeps a growing log of the open and close events of its
 * files. The constructor starts the watch, and each call to of() first drains what the kernel has
 * queued into seen_, then filters that log by file name, so a call returns every event since
 * construction and not only the new ones.
 */
#include "file_opens.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace archive_test {

// On failure the errno text is saved before close() can overwrite errno, and the descriptor is
// closed here because a throwing constructor never runs the destructor.
FileOpens::FileOpens(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot watch '" + folder + "': " + why);
    }
}

FileOpens::~FileOpens() { ::close(fd_); }

std::vector<std::string> FileOpens::of(const std::string& name) {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) break;  // nothing more now
        // Events vary in length: each one is the fixed header plus e->len bytes of name, so `at`
        // moves by both.
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            if (e->mask & IN_Q_OVERFLOW) throw std::runtime_error("file events were lost: the kernel's queue overflowed");
            // A mask with IN_OPEN counts as "open" even if other bits are also set.
            const std::string kind = (e->mask & IN_OPEN) ? "open" : (e->mask & IN_CLOSE_WRITE) ? "close-write" : "close";
            // Events without a name are about the watched folder itself and are skipped.
            if (e->len > 0) seen_.emplace_back(e->name, kind);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    std::vector<std::string> events;
    for (const auto& [file, kind] : seen_)
        if (file == name) events.push_back(kind);
    return events;
}

}  // namespace archive_test
