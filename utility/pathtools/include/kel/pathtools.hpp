#pragma once
// Path helpers: the time suffix put into scan file names, the name of a file
// relative to its folder, and the reader that gathers the datasets of a few
// HDF5 groups into one record.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "kel/value.hpp"

namespace kel {

// The local time as "%Y-%m-%d-%H_%M_%S" (2024-05-01-12_30_45).
std::string time_suffix(std::chrono::system_clock::time_point when);

// `filepath` with the current local time put between its stem and its
// extension: /data/scan.h5 -> /data/scan2024-05-01-12_30_45.h5. Only the last
// path component is split; a leading dot does not start an extension.
std::string filepath_addtime(std::string_view filepath);
// The same with the time given (tests, or callers with a clock of their own).
std::string filepath_addtime(std::string_view filepath, std::chrono::system_clock::time_point when);

// The name of the file at `filepath` relative to `folder`, the folder it was
// written in: "D/A/sub/n.h5" in "D/A" (or "D/A/") is "sub/n.h5". Reports
// join it to its own folder again to name the file really written. Throws
// std::invalid_argument when `filepath` does not lie below `folder`.
std::string name_in_folder(const std::string& filepath, const std::string& folder);

// "/entry/instrument/positioners", "/entry/data", "/entry/".
const std::vector<std::string>& default_read_groups();

// Reads every dataset directly in each listed group into one record keyed by
// the dataset's own name; a later group wins on equal names, an absent group
// adds nothing. Scalars come back as single values, the rest as arrays.
// Throws kel::h5::Error for a file that cannot be read or a path that is not a group.
Value kel_hdf5_read_from_groups(const std::string& hdf5_path,
                                const std::vector<std::string>& groups = default_read_groups());

}  // namespace kel
