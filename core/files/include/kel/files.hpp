#pragma once
// kel_files: the user's home folder and the one way a file is replaced whole.
#include "kel/files/fd.hpp"              // Fd
#include "kel/files/home_directory.hpp"  // home_directory
#include "kel/files/replace_file.hpp"    // replace_file
