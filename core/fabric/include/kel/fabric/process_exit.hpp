#pragma once
// ProcessExit: raised where the process is to end with a given exit status
// (a refused command line, the help option, a relay that cannot serve). The
// program's main turns it into that status; no library calls exit itself.
#include <stdexcept>
#include <string>

namespace kel {

struct ProcessExit : std::runtime_error {
    ProcessExit(int status_, const std::string& why) : std::runtime_error(why), status(status_) {}
    int status;
};

}  // namespace kel
