#pragma once
// The per-user configuration file "~/.kel/kel_settings.yaml": reads by key
// path (the whole file parsed on every call, nothing cached) and writes that
// keep comments, anchors and aliases. Writes go to a temporary file renamed
// over the old one, so a failed write never leaves a truncated file.
#include <string>

#include "kel/nested/key_path.hpp"
#include "kel/value.hpp"

namespace kel {

// The home directory of the user running the process ($HOME, else the
// password database), taken once, on first use.
const std::string& home();
// home() followed by "/.kel/kel_settings.yaml", fixed on first use.
const std::string& conf_path_default();

// The value at the key path, as a record; null when a key on the path is
// missing or the value is null, and for every key when the file does not
// exist. Throws SettingsError for a file that cannot be read or parsed, a path
// that steps into a scalar or a null section, or an empty file (with a
// non-empty path).
Value conf_get(const KeyPath& key);

// The whole document as a record; an empty map when the file does not exist,
// null for an empty file.
Value conf_load();

// Writes `value` at the key path (setToDict) and rewrites the file in the
// default layout; makes the file's folder when it is missing. A failure leaves
// the file as it was.
void conf_set(const KeyPath& key, const Value& value);

// Makes the folder of `filename` (with its parents) when nothing exists there;
// a folder made meanwhile by another process is no failure.
void creat_file(const std::string& filename);

// Merges the map `d` into the top level of the YAML file at `file_path` (made
// with its folders when missing): keys present get d's value in their place,
// new keys follow at the end; values are replaced whole. Written with quotes as
// read and indentation map 2, sequence 4, dash offset 2. An empty path throws
// std::invalid_argument("文件路径不能为空").
void kel_settings_set(const std::string& file_path, const Value& d);

}  // namespace kel
