/*
 * Collects the bare file names found in a folder and in all the folders below it. Each folder's
 * own files are listed before the files of its subfolders, and subfolders are visited in the order
 * the iterator yields them. A folder that cannot be opened or read ends that branch quietly.
 */
#include <filesystem>

#include "kel/archive/computer_center.hpp"

namespace kel::archive {

namespace {

void walk(const std::filesystem::path& folder, List& names) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::filesystem::path> subfolders;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // When the kind of an entry cannot be read, is_directory reports false and the entry is
        // listed as a file. Only names are kept, so equal names in two folders both appear.
        if (it->is_directory(kind_ec)) {
            // A link to a folder is neither a file nor walked into.
            if (!it->is_symlink(kind_ec)) subfolders.push_back(it->path());
        } else {
            names.emplace_back(it->path().filename().string());
        }
    }
    for (const auto& sub : subfolders) walk(sub, names);
}

}  // namespace

List get_filename_in_dir(const std::string& filepath_dir) {
    List names;
    walk(filepath_dir, names);
    return names;
}

}  // namespace kel::archive
