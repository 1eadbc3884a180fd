#pragma once
// Whether numbers keep their value when stored as another element type.
#include <optional>
#include <string>

#include "kel/ndarray.hpp"

namespace kel::h5 {

// Why the elements of `values` cannot all be stored as `to` (a numeric or
// boolean dtype text) without change, naming the first element that would
// change: a fraction lost, a value outside the range or of the wrong sign, a
// float that is no whole number (or NaN, infinity) going into integers, an
// integer that the float type does not hold exactly, a number going into
// booleans. Nothing when every element is kept. A float going into a narrower
// float type within its range takes that type's precision (configuring
// float32 or float16 asks for it); beyond the range it is refused. Booleans go into any
// numeric type as 0 and 1. Widening conversions (u1 to u2, i2 to f4, f4 to
// f8, ...) are known to keep every element without looking at them.
std::optional<std::string> inexact(const NdArray& values, const std::string& to);

}  // namespace kel::h5
