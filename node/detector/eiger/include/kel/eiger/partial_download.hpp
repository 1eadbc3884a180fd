#pragma once
// A file of a series download that is still arriving, or whose download
// failed, is named "<name>.part" until it is complete. Such files are never
// part of a series: folder sizes and file lists pass over them.
#include <filesystem>
#include <string_view>

namespace kel::eiger {

inline constexpr std::string_view kPartialSuffix = ".part";

// True for a "<name>.part" file (the bare name ".part" included).
inline bool is_partial_download(const std::filesystem::path& path) {
    return path.filename().string().ends_with(kPartialSuffix);
}

}  // namespace kel::eiger
