/*
 * Watches a file that was opened for writing. The constructor keeps its own close-on-exec copy of
 * the caller's descriptor and records the file's device, inode and size. Each call to look checks
 * the kept descriptor and a fresh stat of the path. It reports whether the file was removed,
 * moved, replaced or cut short, and otherwise updates the largest size seen.
 */
#include "file_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kel/h5/handle.hpp"

namespace kel::h5 {

FileWatch::FileWatch(std::string path, int fd) : path_(std::move(path)), fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    struct stat st {};
    // A failed duplication leaves the descriptor at -1, so both failures share one errno report.
    if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) {
        throw Error("cannot watch '" + path_ + "': " + std::strerror(errno));
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    longest_ = st.st_size;
}

std::optional<std::string> FileWatch::look(std::uint64_t allocated) {
    struct stat held {};
    if (::fstat(fd_.get(), &held) != 0) return std::string("the file cannot be looked at: ") + std::strerror(errno);
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0) {
        // A link count of zero on the kept descriptor means no name is left anywhere; otherwise
        // the file lives on under another name.
        return std::string(held.st_nlink == 0 ? "the file was removed" : "the file was moved away from its path");
    }
    if (named.st_dev != device_ || named.st_ino != inode_) return std::string("another file took its path");
    // With longest_ 8192, a current size of 4096 and allocated 6000, the file is reported cut;
    // with allocated 4096 it is not, and longest_ becomes 4096.
    if (held.st_size < longest_ && static_cast<std::uint64_t>(held.st_size) < allocated) {
        return "the file was cut to " + std::to_string(held.st_size) + " bytes (it held " + std::to_string(longest_) +
               " bytes)";
    }
    // Grown, or shrunk by the library itself down to no less than its end of allocation.
    longest_ = held.st_size;
    return std::nullopt;
}

}  // namespace kel::h5
