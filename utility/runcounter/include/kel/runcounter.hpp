#pragma once
// The run identifier: a three-character prefix (normally "RUN") and a
// counter written with at least ten digits, kept alone in the first line of
// "~/.kel/runId.txt".
#include <filesystem>
#include <string>

namespace kel {

// "~/.kel/runId.txt" with the home directory filled in.
std::filesystem::path run_id_path();

// Counts the run identifier up by one and returns the new one, which the
// file holds when the call returns. A missing file is first seeded with
// "RUN0"; the ".kel" folder is not made. A counter that is not an integer
// counts on from 0. The file is replaced in one step (a temporary file
// renamed over it) under an exclusive lock on the folder, so concurrent
// calls count one after the other and a reader never sees a partial file.
// Throws std::system_error when the folder or the file cannot be used.
std::string getRunId();

// The current run identifier: the file's first line without surrounding
// white space. Never changes the file; throws std::system_error when it is
// missing or unreadable.
std::string read_run_id();

}  // namespace kel
