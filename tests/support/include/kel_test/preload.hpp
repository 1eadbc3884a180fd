#pragma once
// The environment that puts one of our LD_PRELOAD shims in front of a
// program: the shim, and a sanitizer build told not to mind that the shim
// (built without the sanitizers) comes before its runtime.
#include <map>
#include <string>

namespace kel_test {

// `env` with LD_PRELOAD set to `shim` and ASAN_OPTIONS extended.
std::map<std::string, std::string> preload_env(const std::string& shim, std::map<std::string, std::string> env = {});

}  // namespace kel_test
