#pragma once
// The clock the file system stamps changes with, so a reader can tell a file
// written since a sweep started from one an earlier scan left under the same
// name.
#include <chrono>
#include <optional>
#include <string>

namespace kel::swmr {

using FileTime = std::chrono::system_clock::time_point;

// Now, on the coarse real-time clock the kernel stamps file changes with: a
// change made after this call is stamped no earlier than what it returns.
FileTime file_clock_now();
// The last change (mtime) of the file at `path`; nothing when it cannot be read.
std::optional<FileTime> last_change(const std::string& path);

}  // namespace kel::swmr
