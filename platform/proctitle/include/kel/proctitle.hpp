#pragma once
// Stand-in for the platform's process-title setting, and the process's
// argument vector as it stood when the program started.
#include <string>
#include <vector>

namespace kel {

// Sets the title shown by ps and top: the kernel's task name (first 15 bytes)
// and the command line area of the process, as far as it reaches.
void setproctitle(const std::string& title);
// The kernel's task name of the calling thread.
std::string getproctitle();

// The argument vector the process started with, program name first.
const std::vector<std::string>& process_argv();

}  // namespace kel
