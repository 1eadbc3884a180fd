#pragma once
// File access of the configuration layer.
#include <optional>
#include <string>

namespace kel::settings_io {

enum class Access { Read, ReadWrite };

// The whole file; nullopt when it does not exist (also when its folder does
// not). `ReadWrite` opens it for writing too, so a file that may not be
// written fails here. Any other failure throws SettingsError naming the file.
std::optional<std::string> read_text(const std::string& path, Access access);

// kel::replace_file (the old or the new text, never a part), failing with
// SettingsError.
void replace_file(const std::string& path, const std::string& text);

// Makes `folder` with its parents; one that exists already is no failure.
void make_folders(const std::string& folder);

}  // namespace kel::settings_io
