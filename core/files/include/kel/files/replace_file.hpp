#pragma once
// Replacing a file whole, so that a reader sees the old text or the new one,
// never a part, also when the process dies or the disk fills half-way.
#include <string>
#include <string_view>

namespace kel {

// Writes `text` to a new file in the folder of `path` (a symbolic link is
// followed to its target), flushes it to disk and renames it over `path`.
// A file that existed keeps its permission bits; a new one gets 0666 less the
// umask. On a failure the temporary file is removed and `path` is left as it
// was. Throws std::system_error ("cannot write <path>: <reason>").
void replace_file(const std::string& path, std::string_view text);

}  // namespace kel
