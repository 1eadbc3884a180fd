#pragma once
// SshClient: one SSH connection (libssh) that runs one command on a
// pseudo-terminal. Made connected: the host key checked against the
// known-hosts file, the user authenticated. Every step (connect with key
// exchange, authentication, opening the channel, pty and exec requests) is
// bounded by the settings' timeout. Closing (or destroying) ends the
// connection and its channel.
#include <libssh/libssh.h>

#include <stdexcept>
#include <string>

#include "kel/launcher/connect_settings.hpp"

namespace kel {

// A connection that could not be made: unreachable host, refused or changed
// host key, failed authentication, a step that timed out. The text names the
// host and never holds a secret.
struct ConnectError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The command could not be started on a connected client.
struct ExecError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SshClient {
public:
    explicit SshClient(const ConnectSettings& settings);
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // Opens a session channel, requests a pseudo-terminal (libssh's default
    // type and size) and executes `command_line`. One command per client.
    ssh_channel exec(const std::string& command_line);
    // Ends the connection and its channel; later calls do nothing.
    void close();

    ssh_session session() const { return session_; }
    ssh_channel channel() const { return channel_; }
    // "host" or "[host]:port", as a known-hosts file writes it.
    const std::string& host_text() const { return host_text_; }

private:
    void verify_host_key();
    void authenticate();

    ConnectSettings settings_;
    std::string host_text_;
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
};

}  // namespace kel
