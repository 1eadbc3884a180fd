/*
 * Makes one SSH connection in non-blocking mode and runs one command on it. The constructor sets
 * options, connects, checks the host key against the known-hosts file and authenticates. Each of
 * these runs through until_done, which retries the step and polls the socket until the timeout,
 * and any failure closes the session before the error leaves. exec then opens a channel, requests
 * a pty and starts the command, each bounded the same way. close frees the channel, then the
 * session, and does nothing when called again.
 */
#include "kel/launcher/ssh_client.hpp"

#include <poll.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>

#include "kel/logging.hpp"

namespace kel {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the same logger name as the relay.
kel::logging::Logger& logger() { return kel::logging::getLogger("kel.core.kel_launcher"); }

// Runs a non-blocking libssh step until it no longer asks to be called again,
// waiting on the session's socket in between; throws ConnectError (or ExecError
// when `exec`) once `timeout` has passed.
int until_done(ssh_session s, double timeout, const std::string& what, int again, const std::function<int()>& step,
               bool exec = false) {
    // The deadline is fixed once, so the timeout bounds the whole step across all its retries: a
    // timeout of 0.5 gives 500 ms in total.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (true) {
        int rc = step();
        if (rc != again) return rc;
        // Milliseconds round down, so less than 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            std::ostringstream text;
            text << what << " did not finish within " << timeout << " s";
            if (exec) throw ExecError(text.str());
            throw ConnectError(text.str());
        }
        pollfd pfd{ssh_get_fd(s), POLLIN, 0};
        // POLLOUT is asked for only while libssh holds unsent data, so a writable socket does not
        // keep waking the loop. Without a socket, the loop sleeps 1 ms and tries again.
        if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) pfd.events |= POLLOUT;
        // Short slices: libssh may finish a step from what it already holds.
        if (pfd.fd >= 0) ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
        else ::poll(nullptr, 0, 1);
    }
}

// Wraps ssh_key in a unique_ptr, so early returns and throws free it.
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// "ssh-ed25519 SHA256:..." of the server's key.
std::string fingerprint_of(ssh_session s) {
    ssh_key raw = nullptr;
    // Failures give placeholder text instead of an error, since the fingerprint only goes into
    // messages.
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) return "(no server key)";
    Key key(raw);
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "(no fingerprint)";
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
    // The hash is released once its text is made; the text itself is freed after it is copied into
    // out.
    ssh_clean_pubkey_hash(&hash);
    std::string out = std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + (text ? text : "?");
    ssh_string_free_char(text);
    return out;
}

void set_option(ssh_session s, ssh_options_e option, const void* value, const char* name) {
    // A refused option becomes a ConnectError that carries libssh's message.
    if (ssh_options_set(s, option, value) != SSH_OK)
        throw ConnectError(std::string("cannot set the SSH option ") + name + ": " + ssh_get_error(s));
}

}  // namespace

SshClient::SshClient(const ConnectSettings& settings) : settings_(settings) {
    // Port 22 gives the bare host and other ports the bracketed form, so host h on 2222 gives
    // [h]:2222, as the known-hosts lookup writes it.
    host_text_ = settings_.port == 22 ? settings_.hostname
                                      : "[" + settings_.hostname + "]:" + std::to_string(settings_.port);
    session_ = ssh_new();
    if (!session_) throw ConnectError("cannot make an SSH session");
    try {
        set_option(session_, SSH_OPTIONS_HOST, settings_.hostname.c_str(), "hostname");
        set_option(session_, SSH_OPTIONS_PORT, &settings_.port, "port");
        if (!settings_.username.empty()) set_option(session_, SSH_OPTIONS_USER, settings_.username.c_str(), "username");
        set_option(session_, SSH_OPTIONS_KNOWNHOSTS, settings_.known_hosts.c_str(), "known_hosts");
        bool process_config = false;  // no ~/.ssh/config: the settings say all
        set_option(session_, SSH_OPTIONS_PROCESS_CONFIG, &process_config, "process_config");
        // libssh takes whole seconds here, so 2.5 s becomes 3.
        long seconds = static_cast<long>(std::ceil(settings_.timeout));
        set_option(session_, SSH_OPTIONS_TIMEOUT, &seconds, "timeout");
        // Non-blocking mode is what lets until_done bound each step with its own deadline.
        ssh_set_blocking(session_, 0);

        int rc = until_done(session_, settings_.timeout, "connecting to " + host_text_, SSH_AGAIN,
                            [this] { return ssh_connect(session_); });
        // Any result other than SSH_AGAIN or SSH_OK fails with libssh's own message.
        if (rc != SSH_OK) throw ConnectError(ssh_get_error(session_));
        verify_host_key();
        authenticate();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the session is freed here.
        close();
        throw;
    }
}

SshClient::~SshClient() { close(); }

void SshClient::close() {
    if (channel_) {
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
}

void SshClient::verify_host_key() {
    const std::string where = " (known hosts: " + settings_.known_hosts + ")";
    // Only a known, matching key passes as is; a changed key or a key of another type is always
    // refused.
    switch (ssh_session_is_known_server(session_)) {
    case SSH_KNOWN_HOSTS_OK: return;
    case SSH_KNOWN_HOSTS_CHANGED:
        throw ConnectError("the host key of " + host_text_ + " has changed: the server offers " +
                           fingerprint_of(session_) + ", another key is known" + where + "; refused");
    case SSH_KNOWN_HOSTS_OTHER:
        throw ConnectError("the host key of " + host_text_ + " is of another type than the known one: the server offers " +
                           fingerprint_of(session_) + where + "; refused");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    // A host with no entry, or a missing known-hosts file, is accepted only with
    // accept_new_host_key; the key is then written to the file and a warning is logged.
    case SSH_KNOWN_HOSTS_NOT_FOUND:
        if (!settings_.accept_new_host_key)
            throw ConnectError("the host key of " + host_text_ + " is unknown: the server offers " +
                               fingerprint_of(session_) + where + "; refused (accept_new_host_key adds it)");
        if (ssh_session_update_known_hosts(session_) != SSH_OK)
            throw ConnectError("cannot add the host key of " + host_text_ + where + ": " + ssh_get_error(session_));
        logger().warning("added the host key of " + host_text_ + " (" + fingerprint_of(session_) + ") to " +
                         settings_.known_hosts);
        return;
    case SSH_KNOWN_HOSTS_ERROR:
    default:
        // Errors and any result not listed above are refused with libssh's message.
        throw ConnectError("cannot check the host key of " + host_text_ + where + ": " + ssh_get_error(session_));
    }
}

void SshClient::authenticate() {
    const double t = settings_.timeout;
    // The passphrase serves both the key file and the default keys.
    const char* passphrase = settings_.passphrase ? settings_.passphrase->c_str() : nullptr;
    int rc = SSH_AUTH_DENIED;
    std::string tried;
    // With a key file, only that key is tried first. Without a key file and without a password,
    // the agent and default keys are tried. With a password and no key file, only the password is
    // tried.
    if (settings_.key_filename) {
        ssh_key raw = nullptr;
        // A key that cannot be read fails at once, even when a password is set.
        if (ssh_pki_import_privkey_file(settings_.key_filename->c_str(), passphrase, nullptr, nullptr, &raw) != SSH_OK)
            throw ConnectError("cannot read the private key " + *settings_.key_filename +
                               " (missing, unreadable, or the passphrase does not open it)");
        Key key(raw);
        rc = until_done(session_, t, "authenticating at " + host_text_, SSH_AUTH_AGAIN,
                        [&] { return ssh_userauth_publickey(session_, nullptr, key.get()); });
        tried = "publickey " + *settings_.key_filename;
    } else if (!settings_.password) {
        rc = until_done(session_, t, "authenticating at " + host_text_, SSH_AUTH_AGAIN,
                        [&] { return ssh_userauth_publickey_auto(session_, nullptr, passphrase); });
        tried = "publickey (agent, default keys)";
    }
    // The password is a fallback after a failed key and the only method when no key file is set.
    if (rc != SSH_AUTH_SUCCESS && settings_.password) {
        rc = until_done(session_, t, "authenticating at " + host_text_, SSH_AUTH_AGAIN,
                        [&] { return ssh_userauth_password(session_, nullptr, settings_.password->c_str()); });
        tried += (tried.empty() ? "" : ", ") + std::string("password");
    }
    // tried names the methods and the key path, never a password.
    if (rc != SSH_AUTH_SUCCESS)
        throw ConnectError("authentication at " + host_text_ + " failed (tried " + tried + "): " +
                           ssh_get_error(session_));
}

ssh_channel SshClient::exec(const std::string& command_line) {
    // After close, exec fails; a client runs at most one command.
    if (!session_) throw ExecError("cannot run a command: the connection is closed");
    if (channel_) throw ExecError("this connection already runs a command");
    channel_ = ssh_channel_new(session_);
    if (!channel_) throw ExecError("cannot make a channel at " + host_text_ + ": " + ssh_get_error(session_));
    const double t = settings_.timeout;
    // Each step is bounded by the timeout, and a timeout here raises ExecError, not ConnectError.
    auto step = [&](const char* what, const std::function<int()>& fn) {
        int rc = until_done(session_, t, std::string(what) + " at " + host_text_, SSH_AGAIN, fn, true);
        if (rc != SSH_OK)
            throw ExecError(std::string(what) + " at " + host_text_ + " failed: " + ssh_get_error(session_));
    };
    // The order matters: the pty is requested on the opened channel before the command starts.
    step("opening a session channel", [this] { return ssh_channel_open_session(channel_); });
    step("requesting a pseudo-terminal", [this] { return ssh_channel_request_pty(channel_); });
    step("starting the command", [&] { return ssh_channel_request_exec(channel_, command_line.c_str()); });
    return channel_;
}

}  // namespace kel
