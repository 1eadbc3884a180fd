#pragma once
// The remote command line of a worker: its `command`, one blank and its
// `args`, handed to the remote user's shell as written. Worker dicts are the
// operator's own and run under the operator's account, so launch lines may
// use the shell: ~ and $HOME, ";", "&&", pipes and redirections.
#include <stdexcept>
#include <string>

#include "kel/value.hpp"

namespace kel {

struct CommandLineError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `command` + " " + `args`, both texts as written (an empty `args` leaves the
// trailing blank). A `command` that is not text or holds only blanks, or an
// `args` that is not text, throws CommandLineError.
std::string remote_command_line(const Value& command, const Value& args);

}  // namespace kel
