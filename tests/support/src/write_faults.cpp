#include "kel_test/write_faults.hpp"

#include <cstdlib>

namespace kel_test {

std::map<std::string, std::string> write_fault_env(const WriteFault& fault) {
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", KEL_WRITE_FAULT_SHIM},
        {"KEL_WRITE_FAULT_PATH", fault.path_part},
        {"KEL_WRITE_FAULT_NTH", std::to_string(fault.nth)},
        {"KEL_WRITE_FAULT_TIMES", std::to_string(fault.times)},
        {"KEL_WRITE_FAULT_DELAY_MS", std::to_string(fault.delay.count())},
        {"KEL_WRITE_FAULT_ERRNO", fault.refuse},
        {"KEL_WRITE_FAULT_ARM", fault.arm_file},
    };
    // A program built with AddressSanitizer wants its runtime first among
    // the libraries; the shim, built without it, comes before.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    return env;
}

}  // namespace kel_test
