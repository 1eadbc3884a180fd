#include "kel_test/write_fault.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "kel_test/tempdir.hpp"

namespace kel_test {

namespace {

// This process's sanitizer options `name` with `option` after them.
std::string with_option(const char* name, const std::string& option) {
    const char* options = std::getenv(name);
    return (options && *options ? std::string(options) + ":" : std::string()) + option;
}

}  // namespace

std::map<std::string, std::string> write_fault_env(const WriteFault& fault) {
    std::map<std::string, std::string> env = {
        {"LD_PRELOAD", std::string(KEL_LIB_DIR_SUPPORT) + "/kel_write_fault.so"},
        {"KEL_WRITE_FAULT_PATH", fault.under},
        {"KEL_WRITE_FAULT_AT", std::to_string(fault.at)},
        {"KEL_WRITE_FAULT_COUNT", std::to_string(fault.count)},
        {"KEL_WRITE_FAULT_ERRNO", fault.error},
        {"KEL_WRITE_FAULT_ARM", fault.arm},
        {"KEL_WRITE_FAULT_FIRED", fault.fired},
    };
    // AddressSanitizer wants its runtime first among the loaded libraries;
    // the shim only passes calls on to it.
    env["ASAN_OPTIONS"] = with_option("ASAN_OPTIONS", "verify_asan_link_order=0");
    env.merge(failed_close_env());
    return env;
}

std::map<std::string, std::string> failed_close_env() {
    return {{"LSAN_OPTIONS", with_option("LSAN_OPTIONS", "suppressions=" KEL_SUPPORT_SOURCE_DIR "/write_fault/hdf5_failed_close.supp")}};
}

void arm_write_fault(const WriteFault& fault, long at, long count) {
    if (fault.arm.empty()) throw std::logic_error("a write fault armed by the test needs an arm file");
    static std::atomic<long> generation{0};
    std::error_code ec;
    if (!fault.fired.empty()) std::filesystem::remove(fault.fired, ec);
    // Each arming has a text of its own, so the shim begins a new count; the
    // file is replaced whole, never read half-written.
    const std::string text = std::to_string(at) + " " + std::to_string(count) + " " + std::to_string(++generation) + "\n";
    write_file(fault.arm + ".next", text);
    std::filesystem::rename(fault.arm + ".next", fault.arm);
}

void disarm_write_fault(const WriteFault& fault) {
    std::error_code ec;
    std::filesystem::remove(fault.arm, ec);
}

bool write_fault_fired(const WriteFault& fault) {
    std::error_code ec;
    return !fault.fired.empty() && std::filesystem::exists(fault.fired, ec);
}

void limit_file_size(pid_t pid, std::optional<std::uint64_t> bytes) {
    rlimit limit{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit) != 0) throw std::runtime_error(std::strerror(errno));
    limit.rlim_cur = bytes ? static_cast<rlim_t>(*bytes) : limit.rlim_max;
    if (::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr) != 0) throw std::runtime_error(std::strerror(errno));
}

}  // namespace kel_test
