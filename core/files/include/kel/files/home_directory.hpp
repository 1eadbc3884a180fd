#pragma once
// The home folder of the user running the process.
#include <string>

namespace kel {

// $HOME when it is set and not empty, otherwise the folder of the user's
// password entry, looked up now (nothing is kept). Throws std::runtime_error
// when neither gives one.
std::string home_directory();

}  // namespace kel
