#include <filesystem>
#include <stdexcept>

#include "kel/pathtools.hpp"

namespace kel {

std::string name_in_folder(const std::string& filepath, const std::string& folder) {
    // A path built as folder + "/" + name keeps the folder's spelling: cut it off as it is.
    const std::string prefix = folder + "/";
    if (filepath.size() > prefix.size() && filepath.starts_with(prefix)) return filepath.substr(prefix.size());
    namespace fs = std::filesystem;
    const fs::path relative = fs::path(filepath).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    const std::string name = relative.string();
    if (name.empty() || name == "." || relative.begin()->string() == "..") {
        throw std::invalid_argument("the file '" + filepath + "' does not lie in the folder '" + folder + "'");
    }
    return name;
}

}  // namespace kel
