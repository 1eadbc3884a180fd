#pragma once
// A stalling or refusing disk for one file of a program under test: the
// environment that puts write_fault_shim (an LD_PRELOAD library) in front of
// the program, for kel_test::ChildProcess. The shim counts the write calls to
// the files whose path holds `path_part` and acts on the `nth` of them (and
// the `times` - 1 after it; 0: every one from the N-th on): each waits
// `delay` first, and is refused with `refuse` (an errno name such as
// "ENOSPC"; none when empty). With `arm_file`, calls are counted only once
// that file exists. With `nth_in_name`, the calls are counted per file and
// `nth` is the number the file's name starts with ("17.h5": its 17th call);
// files whose names start with no number are left alone. The shim tells each call it acts on in the program's
// standard error ("write_fault_shim: write 3 to '...' held for 1600 ms",
// "... made after its hold", "... refused with ENOSPC").
#include <chrono>
#include <map>
#include <string>

namespace kel_test {

struct WriteFault {
    std::string path_part;
    long nth = 1;
    long times = 1;
    std::chrono::milliseconds delay{0};
    std::string refuse;
    std::string arm_file;
    bool nth_in_name = false;
};

// The environment entries to set over the program's (LD_PRELOAD, the
// fault's settings, and a sanitizer option that lets the shim come first).
std::map<std::string, std::string> write_fault_env(const WriteFault& fault);

}  // namespace kel_test
