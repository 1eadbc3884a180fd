#pragma once
// Record helpers: find a key at any depth, remove keys, and write a record's
// entries as the datasets of an HDF5 file.
#include <string>
#include <string_view>
#include <vector>

#include "kel/h5/handle.hpp"
#include "kel/value.hpp"

namespace kel {

// Depth-first search for `key`: the record's own entry first (whatever its
// value, null included), then each nested record in order; the first non-null
// value found below wins. Lists are not searched. Null when not found.
// The result refers into `obj` (or to a shared null).
const Value& dict_finditem(const Map& obj, std::string_view key);
// The same on a value: null unless `obj` is a record.
const Value& dict_finditem(const Value& obj, std::string_view key);

// Removes the listed keys from `obj` in place (absent keys are passed over);
// returns `obj` itself.
Map& dict_remove_key(Map& obj, const std::vector<std::string>& keys);
Value& dict_remove_key(Value& obj, const std::vector<std::string>& keys);

// Creates the dataset at path `key` under `loc` from `value` by the table of
// kel::h5::write_value; a value without dataset form, or a path already taken,
// throws kel::h5::Error naming the key.
void write_dataset_value(hid_t loc, const std::string& key, const Value& value);

// Adds one dataset per top-level entry of `d` to the HDF5 file at `filepath`
// (opened read-write with the latest format, created when absent, never
// truncated). Fails at the first key that cannot be written; the datasets
// before it stay, and the file is closed in every case.
void write_dict_to_hdf5(const Map& d, const std::string& filepath);

}  // namespace kel
