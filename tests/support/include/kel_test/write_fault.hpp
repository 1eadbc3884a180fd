#pragma once
// A write the kernel refuses, for a program under test: the environment that
// loads the kel_write_fault shim (LD_PRELOAD) into a child process and tells
// it which writes to files under one folder to refuse, and with what error;
// and the file-size limit of a running process.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kel_test {

struct WriteFault {
    std::string under;             // only writes to files under this folder count
    long at = 1;                   // the first counted write refused (1: the first)
    long count = 1;                // refused writes from there (0: every one)
    std::string error = "ENOSPC";  // ENOSPC, EIO, EFBIG, EDQUOT
    std::string arm;               // when given, writes count only while this file exists; it may
                                   // hold "AT COUNT" instead of the two above, and each new text in
                                   // it begins a new count (see write_fault.c)
    std::string fired;             // when given, made (holding the file's path) at the first refusal
};

// The environment entries for a ChildProcess (to be set over its others).
// A sanitizer build's runtime is told not to insist on coming first, and
// the entries of failed_close_env are among them.
std::map<std::string, std::string> write_fault_env(const WriteFault& fault);

// For a child whose HDF5 file close may fail (a write refused while the
// library releases the file): HDF5 1.10 keeps the metadata cache of such a
// file, its own leak, which LeakSanitizer is told not to report at the
// child's end (the suppressions in write_fault/hdf5_failed_close.supp).
std::map<std::string, std::string> failed_close_env();

// Arms the shim of `fault` (which names an arm file) for a new count: from
// now on its `at`-th write under the folder and the `count` - 1 after it are
// refused. Its fired file, if any, is removed first.
void arm_write_fault(const WriteFault& fault, long at, long count = 1);
// Stops counting: writes go through until the next arm_write_fault.
void disarm_write_fault(const WriteFault& fault);
// Whether a refusal came since the last arm_write_fault (the fired file is there).
bool write_fault_fired(const WriteFault& fault);

// Sets the file-size limit (RLIMIT_FSIZE, its soft limit) of the running
// process `pid`; nothing (no limit) lifts it. A write past the limit is
// refused with EFBIG, or ends a process that does not ignore SIGXFSZ.
void limit_file_size(pid_t pid, std::optional<std::uint64_t> bytes);

}  // namespace kel_test
