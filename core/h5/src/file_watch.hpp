#pragma once
// Whether a file being written is still the file at its path, and still
// holds what the HDF5 library wrote there: a file removed, moved away,
// replaced or cut under the writer is told, never taken for the file written.
//
// The library shrinks a file itself: a flush cuts it to the end of the space
// the library has allocated in it (its EOA, the end of allocation), letting go
// of space freed at its end. What lies past that end holds nothing of the
// file, so a file shorter than it was but no shorter than the library's end
// of allocation has lost nothing; a file shorter than both has lost rows.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kel/files/fd.hpp"

namespace kel::h5 {

class FileWatch {
public:
    // Watches the file open at `fd` (a descriptor of its own is kept) and
    // named `path`.
    FileWatch(std::string path, int fd);

    // What happened to the file since it was made ("the file was removed",
    // "the file was cut to 0 bytes (it held 8192 bytes)"), or nothing while
    // it is in place; `allocated` is the library's end of allocation now.
    std::optional<std::string> look(std::uint64_t allocated);

private:
    std::string path_;
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t longest_ = 0;  // the size the file has reached since the library last shrank it
};

}  // namespace kel::h5
