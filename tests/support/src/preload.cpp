#include "kel_test/preload.hpp"

#include <cstdlib>

namespace kel_test {

std::map<std::string, std::string> preload_env(const std::string& shim, std::map<std::string, std::string> env) {
    env["LD_PRELOAD"] = shim;
    // A program built with AddressSanitizer wants its runtime first among
    // the libraries; the shim, built without it, comes before.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
    return env;
}

}  // namespace kel_test
