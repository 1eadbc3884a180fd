#pragma once
// Setting the permission bits of a file the system wrote.
#include <string>
#include <sys/types.h>

#include "kel/value.hpp"

namespace kel {

// The mode a setting gives: an integer (0o664 written as 436) or a text of
// octal digits with or without a "0o" or "0" prefix ("0o664", "0664",
// "664"). Anything else, or bits beyond 07777, throws std::invalid_argument.
mode_t file_mode_of(const Value& mode);

// Sets the permission bits of `path` to `mode` (as file_mode_of reads it).
// Throws std::invalid_argument for an unusable mode and std::system_error
// naming the path when the change fails.
void file_chmod(const std::string& path, const Value& mode);

}  // namespace kel
