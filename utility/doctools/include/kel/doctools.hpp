#pragma once
// JSON files: load one as a value, or write its top-level entries as the
// datasets of a new HDF5 file.
#include <string>

#include "kel/value.hpp"

namespace kel {

// Reads and parses the whole UTF-8 file as one JSON text: objects keep their
// key order, integers stay apart from reals. Throws kel::DecodeError naming the
// file when it cannot be read or is not exactly one JSON text.
Value json_load(const std::string& filepath);

// Writes every top-level entry of the JSON object in `file_json` as one dataset
// of the HDF5 file `filepath`, by the value table of write_dataset_value. The
// JSON file is read, parsed and checked to hold an object before the HDF5 file
// is touched; only then is it created (or emptied) with the library's default
// format. Fails at the first key that cannot be written; the file is closed in
// every case.
void write_hdf5_json(const std::string& file_json, const std::string& filepath);

}  // namespace kel
