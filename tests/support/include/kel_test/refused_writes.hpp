#pragma once
// What a test needs beside the write fault shim (write_faults.hpp) when a
// program's writes are refused: the file-size limit of a running process,
// and the environment of a program whose HDF5 file close may fail.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kel_test {

// Sets the file-size limit (RLIMIT_FSIZE, its soft limit) of the running
// process `pid`; nothing lifts it. A write past the limit is refused with
// EFBIG, or ends a process that does not ignore SIGXFSZ.
void limit_file_size(pid_t pid, std::optional<std::uint64_t> bytes);

// For a child whose HDF5 file close may fail (a write refused while the
// library releases the file): HDF5 1.10 keeps the metadata cache of such a
// file, its own leak, which LeakSanitizer is told not to report at the
// child's end (the suppressions in hdf5_failed_close.supp). To be set over
// the child's other environment entries.
std::map<std::string, std::string> failed_close_env();

}  // namespace kel_test
