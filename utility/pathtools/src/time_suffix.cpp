/*
 * Formats a time point as a local-time suffix and splices it between a file name's stem and
 * extension; the one-argument overload uses the current clock.
 */
#include <ctime>

#include "kel/pathtools.hpp"

namespace kel {

std::string time_suffix(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d-%H_%M_%S", &local);
    return std::string(text, n);
}

std::string filepath_addtime(std::string_view filepath, std::chrono::system_clock::time_point when) {
    const std::size_t name_start = filepath.rfind('/') == std::string_view::npos ? 0 : filepath.rfind('/') + 1;
    const std::string_view name = filepath.substr(name_start);
    // The extension starts at the last dot, when something other than dots stands before it.
    std::size_t ext = std::string_view::npos;
    const std::size_t dot = name.rfind('.');
    // Example: "/data/scan.h5" splits at offset 10 into "/data/scan" and ".h5"; ".bashrc" or
    // "..h5" has only dots before its last dot, so the suffix goes at the end.
    if (dot != std::string_view::npos && name.substr(0, dot).find_first_not_of('.') != std::string_view::npos) {
        ext = name_start + dot;
    }
    // With no extension, substr(0, npos) keeps the whole path as the stem.
    const std::string_view stem = filepath.substr(0, ext);
    const std::string_view extension = ext == std::string_view::npos ? std::string_view{} : filepath.substr(ext);
    return std::string(stem) + time_suffix(when) + std::string(extension);
}

std::string filepath_addtime(std::string_view filepath) {
    return filepath_addtime(filepath, std::chrono::system_clock::now());
}

}  // namespace kel
