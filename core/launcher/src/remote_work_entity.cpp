/*
 * Runs a worker's command on a remote host over SSH and relays the output of several such workers.
 * start builds the command line, connects with settings taken from the worker map or given, and
 * executes the line. monitor relays output to standard output in an endless loop.
 */
#include "kel/launcher/remote_work_entity.hpp"

#include <iostream>
#include <stdexcept>

#include "kel/launcher/command_line.hpp"
#include "kel/launcher/relay.hpp"

namespace kel {

RemoteWorkEntity::RemoteWorkEntity(const Value& worker, List positional)
    : command(worker.as_map().get("command")),
      function_args(worker.as_map().get("args")),
      arg(std::move(positional)),
      args(worker) {}

bool RemoteWorkEntity::start() { return start_with(connect_params(args)); }

bool RemoteWorkEntity::start(const Value& settings) { return start_with(settings); }

bool RemoteWorkEntity::start_with(const Value& params) {
    // The command line first: a worker that cannot be run opens no connection.
    const std::string line = remote_command_line(command, function_args);
    // Any earlier client is closed before a new connection is tried.
    client_.reset();
    try {
        client_ = std::make_unique<SshClient>(ConnectSettings::from(params));
    } catch (const std::exception& e) {
        // A connection failure is printed to standard output and rethrown as ConnectError, with
        // secrets masked by params_text; a failure in exec leaves without this message.
        const std::string failure = "connect to host failed. params: " + params_text(params) + " e: " + e.what();
        std::cout << failure << std::endl;
        throw ConnectError(failure);
    }
    client_->exec(line);
    return true;
}

void RemoteWorkEntity::close() {
    if (!client_) throw std::logic_error("close: this entity was never started");
    client_->close();
}

void RemoteWorkEntity::monitor(std::vector<RemoteWorkEntity>& entities) {
    // Never returns normally; only an exception thrown from relaying ends it.
    Relay relay(entities);
    while (true) relay.relay_once(Relay::kWait, std::cout);
}

}  // namespace kel
