#pragma once
// A file of a series download that is still arriving, or whose download
// failed, is named after the series file it becomes with ".part" added:
// "<stem>_master.h5.part" or "<stem>_data_<k>.h5.part" (k zero-padded to at
// least six digits). Such files are never part of a series: folder sizes and
// file lists pass over them. Any other file, "*.part" or not, counts.
#include <filesystem>
#include <string>
#include <string_view>

namespace kel::eiger {

inline constexpr std::string_view kPartialSuffix = ".part";

// True for the temporary file of a series download, and only for it.
inline bool is_partial_download(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    std::string_view name = file;
    constexpr std::string_view master = "_master.h5", data_end = ".h5", data_mark = "_data_";
    if (!name.ends_with(kPartialSuffix)) return false;
    name.remove_suffix(kPartialSuffix.size());
    if (name.ends_with(master)) return name.size() > master.size();
    if (!name.ends_with(data_end)) return false;
    name.remove_suffix(data_end.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
        ++digits;
    }
    if (digits < 6) return false;
    name.remove_suffix(digits);
    return name.ends_with(data_mark) && name.size() > data_mark.size();
}

}  // namespace kel::eiger
