#include "kel_test/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kel_test {

bool SmallDisk::available() {
    if (::geteuid() != 0) return false;
    try {  // root in a container may still lack the right to mount
        SmallDisk probe(1);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

SmallDisk::SmallDisk(std::size_t megabytes) {
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", folder_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::runtime_error("cannot mount a tmpfs on " + folder_.str() + ": " + std::strerror(errno));
    }
}

void SmallDisk::fill() const {
    const std::string path = folder_.str() + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int full = errno;
    ::close(fd);
    if (full != ENOSPC) throw std::runtime_error("filling " + folder_.str() + " ended with: " + std::strerror(full));
}

SmallDisk::~SmallDisk() {
    // Lazily: a process of the test that still holds a file there does not keep the disk.
    ::umount2(folder_.str().c_str(), MNT_DETACH);
}

}  // namespace kel_test
