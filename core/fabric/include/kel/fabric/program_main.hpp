#pragma once
// The outer frame of a program's main: runs the program with the words after
// its name; a ProcessExit gives its status, any other error is written as
// "<name>: cannot run: <what>" on standard error and gives 1.
#include <functional>
#include <string>
#include <vector>

namespace kel {

int program_main(const std::string& name, int argc, char** argv,
                 const std::function<int(const std::vector<std::string>&)>& run);

}  // namespace kel
