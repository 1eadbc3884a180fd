#pragma once
// Process settings given in the environment.
#include <cstddef>

namespace kel {

// The environment variable `name` as a positive whole number, read on every
// call; `fallback` when it is not set. Throws TypeError naming the setting when
// it is set to anything else.
std::size_t positive_env_setting(const char* name, std::size_t fallback);

}  // namespace kel
