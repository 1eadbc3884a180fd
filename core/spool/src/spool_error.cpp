/*
 * Formats and carries the failure of a spool operation: the message reads "Redis <server>:
 * <command> <key>: <reason>", and each part stays available as its own field.
 */
#include "kel/spool/spool_error.hpp"

namespace kel {

namespace {
std::string describe(const std::string& server, const std::string& command, const std::string& key,
                     const std::string& reason) {
    // An empty server drops the "Redis …: " prefix and an empty command drops its word, so a
    // refusal made before sending reads just "<key>: <reason>".
    std::string text = server.empty() ? std::string() : "Redis " + server + ": ";
    if (!command.empty()) text += command + " ";
    return text + key + ": " + reason;
}
}  // namespace

// The base is built before the members, so describe reads the parameters before they are moved
// into the fields.
SpoolError::SpoolError(std::string server_, std::string command_, std::string key_, std::string reason_)
    : std::runtime_error(describe(server_, command_, key_, reason_)), server(std::move(server_)),
      command(std::move(command_)), key(std::move(key_)), reason(std::move(reason_)) {}

}  // namespace kel
