#include "kel/doctools.hpp"
#include "kel/h5/file.hpp"
#include "kel/maptools.hpp"

namespace kel {

void write_hdf5_json(const std::string& file_json, const std::string& filepath) {
    const Value doc = json_load(file_json);
    // Checked before the HDF5 file is created, so a wrong document never empties an existing file.
    if (!doc.is_map()) {
        throw TypeError("JSON file '" + file_json + "' holds a " + doc.kind_name() + ", not an object");
    }
    h5::File file(filepath, h5::Mode::Truncate, h5::Format::LibraryDefault);
    for (const auto& [key, value] : doc.as_map()) write_dataset_value(file.id(), key, value);
    file.close();
}

}  // namespace kel
