#pragma once
// HDF5 datatypes for the system's dtype texts ("<u2", ">f4", "|u1"), texts and booleans.
#include <string>

#include "kel/h5/handle.hpp"

namespace kel::h5 {

// A copy of the HDF5 type for a dtype text; throws Error for a dtype HDF5 cannot store.
Handle type_of_dtype(const std::string& dtype);
// The dtype text of a numeric HDF5 type ("<u2"); "|b1" for the boolean enum; throws for others.
std::string dtype_of_type(hid_t type);
// The dtype text for a dtype text ("<u2", "u2", ">f4") or a numpy type name
// ("uint16", "int32", "float16", "float32", "float64", "bool", "int", "float"), names in
// native byte order. Throws Error for anything else.
std::string dtype_from_name(const std::string& name);
// The IEEE 16-bit float (numpy's float16) in either byte order, which HDF5
// does not predefine: 1 sign bit, 5 exponent bits with bias 15, 10 mantissa bits.
Handle half_type(bool little_endian);
// True for a 2-byte float type of that layout.
bool is_half_type(hid_t type);
// Variable-length UTF-8 text.
Handle vlen_utf8_type();
// 8-bit enum FALSE=0 / TRUE=1, as booleans are commonly stored.
Handle bool_type();
bool is_bool_type(hid_t type);

}  // namespace kel::h5
