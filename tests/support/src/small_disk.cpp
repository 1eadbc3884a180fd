#include "kel_test/small_disk.hpp"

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

SmallDisk::~SmallDisk() {
    // Lazily: a process of the test that still holds a file there does not keep the disk.
    ::umount2(folder_.str().c_str(), MNT_DETACH);
}

}  // namespace kel_test
