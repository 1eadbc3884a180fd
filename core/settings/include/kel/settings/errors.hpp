#pragma once
#include <stdexcept>

namespace kel {

// A configuration file that cannot be read, parsed or written, or a value in
// it that a snapshot cannot take; the message names the file and key path.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kel
