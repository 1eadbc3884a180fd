/*
 * Builds the remote shell line from a worker's command and args. Both must be text and the command
 * must not be blank; they are joined by one space.
 */
#include "kel/launcher/command_line.hpp"

namespace kel {

std::string remote_command_line(const Value& command, const Value& args) {
    if (!command.is_text())
        throw CommandLineError(std::string("the worker's command must be text, got ") + command.kind_name());
    // Only spaces, tabs and newlines count as blank here.
    if (command.as_text().find_first_not_of(" \t\n") == std::string::npos)
        throw CommandLineError("the worker's command is empty");
    if (!args.is_text())
        throw CommandLineError(std::string("the worker's args must be text, got ") + args.kind_name());
    // Empty args still add the space: command "run" with args "" gives "run ".
    return command.as_text() + " " + args.as_text();
}

}  // namespace kel
