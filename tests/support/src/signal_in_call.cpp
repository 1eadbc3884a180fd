#include "kel_test/signal_in_call.hpp"

#include <cstdlib>

namespace kel_test {

std::map<std::string, std::string> signal_in_call_env(const SignalInCall& where, std::map<std::string, std::string> env) {
    env["LD_PRELOAD"] = std::string(KEL_LIB_DIR_SUPPORT) + "/libsignal_in_call.so";
    env["KEL_SIGNAL_IN"] = where.call;
    env["KEL_SIGNAL_AFTER"] = std::to_string(where.after);
    if (where.under) env["KEL_SIGNAL_UNDER"] = where.under;
    if (where.frame) env["KEL_SIGNAL_FRAME"] = where.frame;
    // In the sanitizer build their runtime comes after the shim in the list of libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    return env;
}

}  // namespace kel_test
