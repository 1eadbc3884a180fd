#pragma once
// Values written as datasets: the one table that turns a kel::Value into a
// fixed-size dataset.
#include <string>

#include "kel/h5/handle.hpp"
#include "kel/value.hpp"

namespace kel::h5 {

// A list of numbers or of booleans, nested to a fixed depth with equal lengths
// at each level, as one array: int64 when every element is an integer of the
// int64 range, uint64 when some are above it and none is negative, else
// float64 (an empty list: float64 with no elements; wide integers are never
// rounded into floats); booleans as "|b1".
// Throws Error for a ragged list or one holding anything else.
NdArray array_of_list(const List& list);

// Creates the dataset at `path` (groups on the way are made) from `value`:
//   integer -> scalar int64 (above the int64 range: uint64); real -> scalar float64; boolean -> scalar 8-bit enum;
//   text -> scalar variable-length UTF-8 text; ndarray -> its shape and type;
//   list of numbers or booleans -> array_of_list; list of texts -> 1-d texts.
// Null, a record, bytes, a mixed or ragged list, or a path already taken throw
// Error; so do texts holding a NUL character or not valid UTF-8, after the
// dataset is made with the empty text in their place (see write_scalar).
// The dataset is closed, written, when the call returns (see write_array).
void write_value(hid_t loc, const std::string& path, const Value& value);

}  // namespace kel::h5
