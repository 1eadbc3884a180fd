/*
 * Builds the environment for a child process that loads the write-fault shim through preload_env,
 * with each WriteFault field passed as a KEL_WRITE_FAULT_ setting. The delay goes in milliseconds
 * and nth_in_name as "1" or "0".
 */
#include "kel_test/write_faults.hpp"

#include "kel_test/preload.hpp"

namespace kel_test {

std::map<std::string, std::string> write_fault_env(const WriteFault& fault) {
    return preload_env(KEL_WRITE_FAULT_SHIM, {
        {"KEL_WRITE_FAULT_PATH", fault.path_part},
        {"KEL_WRITE_FAULT_NTH", std::to_string(fault.nth)},
        {"KEL_WRITE_FAULT_TIMES", std::to_string(fault.times)},
        {"KEL_WRITE_FAULT_DELAY_MS", std::to_string(fault.delay.count())},
        {"KEL_WRITE_FAULT_ERRNO", fault.refuse},
        {"KEL_WRITE_FAULT_ARM", fault.arm_file},
        {"KEL_WRITE_FAULT_NTH_IN_NAME", fault.nth_in_name ? "1" : "0"},
    });
}

}  // namespace kel_test
