#pragma once
// How the storage node reads its configuration switches.
#include "kel/value.hpp"

namespace kel::archive {

// A switch is on when it compares equal to true: boolean true or a number
// equal to 1. False, null, texts (even "true"), lists and records leave it off.
bool equals_true(const Value& v);

}  // namespace kel::archive
