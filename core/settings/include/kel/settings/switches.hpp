#pragma once
// How a configuration switch (`enable`, `time_suffix`, `split`, ...) is read.
#include "kel/value.hpp"

namespace kel {

// On when the value compares equal to true: boolean true or a number equal to
// 1. False, null, texts (even "true"), lists and records leave it off.
bool equals_true(const Value& v);

// Off when the value compares equal to false: boolean false or a number equal
// to 0. Anything else (null and texts included) is not a "false".
bool equals_false(const Value& v);

}  // namespace kel
