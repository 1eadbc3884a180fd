#pragma once
// Record values as HDF5 datasets: the one value-to-dataset table that the
// record writers share.
#include <optional>
#include <string>

#include "kel/h5/handle.hpp"
#include "kel/value.hpp"

namespace kel::h5 {

// The array that a list forms when it is rectangular (equal lengths at every
// level) and holds only numbers or only booleans: "<i8" when every element is
// an integer, "<f8" when one is a real, "|b1" for booleans; an empty list gives
// an empty "<f8" array. Nothing for any other list (ragged, mixed, texts, records).
std::optional<NdArray> array_of_list(const Value& list);

// Writes one value as a new fixed-size dataset at `path` (groups made as needed):
//   integer -> scalar 64-bit integer     real  -> scalar 64-bit real
//   boolean -> scalar 8-bit enum         text  -> scalar variable-length UTF-8
//   ndarray -> its shape and dtype       list accepted by array_of_list -> that array
//   list of texts -> one-dimensional variable-length UTF-8 texts
// Anything else (null, records, other lists, bytes) throws Error naming the path.
Handle write_value(hid_t loc, const std::string& path, const Value& v);

}  // namespace kel::h5
