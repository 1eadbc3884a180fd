/*
 * Opens an HDF5 file read-only and merges the datasets directly inside each listed group into one
 * record, in group order, so later groups overwrite equal names.
 */
#include "kel/h5/file.hpp"
#include "kel/pathtools.hpp"

namespace kel {

const std::vector<std::string>& default_read_groups() {
    static const std::vector<std::string> groups{"/entry/instrument/positioners", "/entry/data", "/entry/"};
    return groups;
}

Value kel_hdf5_read_from_groups(const std::string& hdf5_path, const std::vector<std::string>& groups) {
    h5::File file(hdf5_path, h5::Mode::ReadOnly);
    Map record;
    for (std::string group : groups) {
        while (group.size() > 1 && group.back() == '/') group.pop_back();
        if (!h5::exists(file.id(), group)) continue;
        for (const auto& member : h5::members(file.id(), group)) {
            if (member.kind != h5::ObjectKind::Dataset) continue;
            record.set(member.name, h5::read(file.id(), (group == "/" ? "" : group) + "/" + member.name));
        }
    }
    return Value(std::move(record));
}

}  // namespace kel
