#pragma once
// A small disk of its own for a test: a tmpfs of a few megabytes mounted on a
// fresh temporary folder, unmounted and removed when it goes. Mounting needs
// root: `available()` says whether the process may, and a test that needs
// the disk skips itself with `kSmallDiskSkip` otherwise.
#include <cstddef>
#include <string>

#include "kel_test/tempdir.hpp"

namespace kel_test {

inline constexpr const char* kSmallDiskSkip =
    "mounting a small tmpfs needs root with the right to mount; run the tests as root for this one";

class SmallDisk {
public:
    // Whether this process may mount one (it tries).
    static bool available();
    // Mounts a tmpfs of `megabytes`; throws std::runtime_error when it cannot.
    explicit SmallDisk(std::size_t megabytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    std::string str() const { return folder_.str(); }
    // Fills the disk: the file "filler" takes every byte left, so the next
    // write anywhere on it is refused ("No space left on device").
    void fill() const;

private:
    TempDir folder_;
};

}  // namespace kel_test
