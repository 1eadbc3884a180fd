#pragma once
// The connection settings of a worker dict: an allow-list of names, their
// checked values, and the text of a settings map for messages with every
// secret shown as '***' (kel/secrets.hpp).
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kel/value.hpp"

namespace kel {

// A settings map that cannot be used (unknown name, value of the wrong kind,
// no hostname).
struct SettingsRefused : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct ConnectSettings {
    std::string hostname;
    int port = 22;
    std::string username;                     // empty: the local user name
    std::optional<std::string> password;      // secret
    std::optional<std::string> key_filename;  // a private key file
    std::optional<std::string> passphrase;    // secret: of key_filename, or of the default keys
    double timeout = 10;                      // seconds, for each of connect, authentication, exec
    std::string known_hosts;                  // default: ~/.ssh/known_hosts, ~ being $HOME
    bool accept_new_host_key = false;         // add an unknown host key (never a changed one)

    // Checks and takes every entry of `params`; an entry outside the
    // allow-list, a value of the wrong kind or a missing hostname throws
    // SettingsRefused. Null values count as missing.
    static ConnectSettings from(const Value& params);
};

// The allow-list: hostname, port, username, password, key_filename,
// passphrase, timeout, known_hosts, accept_new_host_key.
bool is_connect_setting(std::string_view name);
// The entries of a worker dict whose name is a connection setting, in order.
Value connect_params(const Value& worker);
// "{'hostname': '127.0.0.1', 'port': 2222, 'password': '***'}": texts in
// single quotes, numbers as digits, True/False/None; every entry whose name
// suggests a secret (is_secret_name: password, passwd, passphrase, token,
// private_key, ...) always '***', also inside nested values.
std::string params_text(const Value& params);
// A leading "~" or "~/" made the home directory ($HOME, else the password database).
std::string expand_home(const std::string& path);

}  // namespace kel
