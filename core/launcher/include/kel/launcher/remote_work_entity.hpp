#pragma once
// The entities of a launch. WorkEntity: the base, whose start does nothing.
// RemoteWorkEntity: one worker dict run on a remote host over its own SSH
// connection, on a pseudo-terminal; its output is relayed by monitor.
#include <memory>
#include <vector>

#include "kel/launcher/ssh_client.hpp"
#include "kel/value.hpp"

namespace kel {

class WorkEntity {
public:
    template <typename... Any>
    void start(Any&&...) {}
};

class RemoteWorkEntity : public WorkEntity {
public:
    // `worker`: the worker dict (a map; TypeError otherwise). `positional`:
    // kept as `arg`.
    explicit RemoteWorkEntity(const Value& worker, List positional = {});

    Value command;        // the worker dict's `command`, null when absent
    Value function_args;  // the worker dict's `args`, null when absent
    List arg;             // positional constructor values
    Value args;           // a copy of the worker dict

    // Connects with the worker dict's connection settings (its entries whose
    // name is a connection setting) and starts the command. Returns true.
    bool start();
    // Connects with exactly `settings` (every name must be a connection
    // setting; the worker dict's are not used) and starts the command.
    bool start(const Value& settings);

    // Relays the output of `entities` to standard output; never returns.
    static void monitor(std::vector<RemoteWorkEntity>& entities);

    // Ends the connection and the remote command's channel. Throws
    // std::logic_error for an entity that was never started.
    void close();

    // The connection (null before start) and the channel of the remote
    // command, to which stdin, stdout and stderr all lead.
    SshClient* client() const { return client_.get(); }
    ssh_channel channel() const { return client_ ? client_->channel() : nullptr; }

private:
    bool start_with(const Value& params);
    std::unique_ptr<SshClient> client_;
};

}  // namespace kel
