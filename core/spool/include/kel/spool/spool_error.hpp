#pragma once
// SpoolError: a failed operation of the scan store: the server could not be
// reached, the connection broke, the server answered with an error, or the
// arguments were refused before anything was sent.
#include <stdexcept>
#include <string>

namespace kel {

struct SpoolError : std::runtime_error {
    // `server` "host:port/db"; `command` the Redis command; `key` the key it names.
    SpoolError(std::string server, std::string command, std::string key, std::string reason);
    std::string server;
    std::string command;
    std::string key;
    std::string reason;
    // The command was sent but not answered: the server may have applied it.
    bool maybe_applied = false;
};

}  // namespace kel
