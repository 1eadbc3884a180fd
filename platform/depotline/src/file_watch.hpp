#pragma once
// Whether a file being written is still the file at its path, and no shorter
// than it has been: a file removed, moved away, replaced or cut under the
// writer is told, never taken for the file written.
#include <sys/types.h>

#include <optional>
#include <string>

#include "kel/files/fd.hpp"

namespace kel::depotline {

class FileWatch {
public:
    // Watches the file open at `fd` (a descriptor of its own is kept) and
    // named `path`.
    FileWatch(std::string path, int fd);

    // What happened to the file since it was made ("the file was removed",
    // "the file was cut to 0 bytes (it held 8192 bytes)"), or nothing while
    // it is in place.
    std::optional<std::string> look();

private:
    std::string path_;
    Fd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t longest_ = 0;
};

}  // namespace kel::depotline
