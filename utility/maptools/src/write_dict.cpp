/*
 * Opens or creates the file, writes each top-level entry as a dataset, then closes it explicitly.
 */
#include "kel/h5/file.hpp"
#include "kel/maptools.hpp"

namespace kel {

void write_dict_to_hdf5(const Map& d, const std::string& filepath) {
    h5::File file(filepath, h5::Mode::OpenOrCreate, h5::Format::Latest);
    for (const auto& [key, value] : d) write_dataset_value(file.id(), key, value);
    file.close();
}

}  // namespace kel
