#pragma once
// An OpenSSH server on 127.0.0.1, on a free port, for the tests only: fresh
// ed25519 host and client keys in a temporary folder, public-key login of the
// current user, no password logins, remote commands kept off the user's shell
// start-up files and given a HOME inside the temporary folder. Stopped (by its pid) when the object goes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kel_test/child_process.hpp"
#include "kel_test/tempdir.hpp"

namespace kel_test {

class SshServer {
public:
    // Why no sshd can run here (not root, outside CI), or nothing.
    static std::optional<std::string> unavailable();

    // Starts sshd and waits until it listens; throws std::runtime_error when it does not.
    SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    int port() const { return port_; }
    const std::string& user() const { return user_; }
    // The client's private key (no passphrase), authorised for user().
    std::string client_key() const { return (dir_ / "client_key").string(); }
    // "[127.0.0.1]:PORT ssh-ed25519 AAAA...": the line of this server's host
    // key in a known-hosts file.
    std::string known_hosts_line() const;
    // The same line with a freshly made key of the same type: a changed host key.
    std::string changed_known_hosts_line();
    // Writes `text` (lines) to a known-hosts file in the server's folder; returns its path.
    std::string write_known_hosts(const std::string& name, const std::string& text) const;
    // What sshd logged so far.
    std::string log() const { return proc_ ? proc_->err() : ""; }
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
        return proc_->wait_for_error(text, timeout);
    }
    const TempDir& dir() const { return dir_; }
    // HOME of the remote commands (a folder inside dir()).
    std::filesystem::path home() const { return dir_ / "home"; }

private:
    // Makes an ed25519 key pair at `name`, `name`.pub; returns the public key's "type base64".
    std::string make_key(const std::string& name);

    TempDir dir_;
    int port_;
    std::string user_;
    std::string host_key_;
    std::unique_ptr<ChildProcess> proc_;
};

}  // namespace kel_test
