#pragma once
// Whether numbers keep their value when stored as another element type.
#include <optional>
#include <string>

#include "kel/ndarray.hpp"

namespace kel::h5 {

// Why the elements of `values` cannot all be stored as `to` (a numeric or
// boolean dtype text) without change, naming the first element that would
// change: a fraction lost, a value outside the range or of the wrong sign, a
// float that is no whole number (or NaN, infinity) going into integers, a
// number going into booleans. Nothing when every element is kept exactly.
// Booleans go into any numeric type as 0 and 1. Widening conversions (u1 to
// u2, i2 to f4, f4 to f8, ...) are known exact without looking at the elements.
std::optional<std::string> inexact(const NdArray& values, const std::string& to);

}  // namespace kel::h5
