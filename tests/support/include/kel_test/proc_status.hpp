#pragma once
// A process's memory as /proc/<pid>/status tells it, and whether its peak
// tells anything in this build.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kel_test {

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine, so a process's peak
// memory says nothing of what it holds there.
inline constexpr bool kPeakTells = false;
#else
inline constexpr bool kPeakTells = true;
#endif

// A memory line of the process's status ("VmRSS" resident now, "VmHWM" its
// peak), in bytes; 0 when the process or the line is not there.
std::size_t status_bytes(pid_t pid, const std::string& field);

}  // namespace kel_test
