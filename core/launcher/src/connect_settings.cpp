/*
 * Turns a worker's map into ConnectSettings and renders settings as text for messages.
 * connect_params keeps only the nine known keys. ConnectSettings::from checks the type of each
 * value, skips nulls, expands a leading ~ in paths and requires a non-empty hostname. params_text
 * prints a map in a quoted, Python-like form, with secret values replaced by the mask.
 */
#include "kel/launcher/connect_settings.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "kel/fabric/port.hpp"
#include "kel/json.hpp"
#include "kel/secrets.hpp"
#include "kel/settings/conf_file.hpp"

namespace kel {

namespace {

// These are the only names accepted: from refuses any other key, and connect_params leaves other
// keys out without a word.
constexpr std::array<std::string_view, 9> kSettings = {
    "hostname", "port", "username", "password", "key_filename", "passphrase", "timeout", "known_hosts",
    "accept_new_host_key"};

// Backslash and quote each get a backslash before them, so the text it's becomes 'it\'s'.
std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// Renders values in Python style for messages: null as None, booleans as True/False, text quoted;
// any other kind goes through repr.
std::string value_text(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return "None";
    case Value::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Real: return format_real(v.as_real());
    case Value::Kind::Text: return single_quoted(v.as_text());
    default: return repr(v);
    }
}

std::string text_setting(const std::string& name, const Value& v) {
    if (!v.is_text()) throw SettingsRefused("connect setting '" + name + "' must be text, got " + v.kind_name());
    return v.as_text();
}

// A port refusal is rethrown as SettingsRefused, so callers catch one type for every bad setting.
int port_setting(const Value& v) {
    try {
        return static_cast<int>(port_value(v, "connect setting 'port'"));
    } catch (const PortError& e) {
        throw SettingsRefused(e.what());
    }
}

}  // namespace

bool is_connect_setting(std::string_view name) {
    for (std::string_view s : kSettings)
        if (s == name) return true;
    return false;
}

Value connect_params(const Value& worker) {
    Value params = Map{};
    for (const auto& [k, v] : worker.as_map())
        if (is_connect_setting(k)) params.as_map().set(k, v);
    return params;
}

std::string params_text(const Value& params) {
    // A value that is not a map is printed whole, with no masking.
    if (!params.is_map()) return value_text(params);
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : params.as_map()) {
        if (!first) out += ", ";
        first = false;
        // hides_secret decides per key and value; a masked entry shows the mask quoted like text.
        out += single_quoted(k) + ": " + (hides_secret(k, v) ? single_quoted(kSecretMask) : value_text(v));
    }
    return out + "}";
}

std::string expand_home(const std::string& path) {
    if (path == "~") return home();
    // Only "~" alone or a "~/" prefix expands; "~user/x" comes back unchanged.
    if (path.rfind("~/", 0) == 0) return home() + path.substr(1);
    return path;
}

ConnectSettings ConnectSettings::from(const Value& params) {
    if (!params.is_map()) throw SettingsRefused(std::string("connect settings must be a map, got ") + params.kind_name());
    ConnectSettings s;
    bool have_host = false;
    for (const auto& [name, v] : params.as_map()) {
        if (!is_connect_setting(name)) throw SettingsRefused("unknown connect setting '" + name + "'");
        // A null value leaves the field at its default, as if the key were absent.
        if (v.is_null()) continue;
        if (name == "hostname") {
            s.hostname = text_setting(name, v);
            // An empty hostname counts as none, so it ends in the refusal below.
            have_host = !s.hostname.empty();
        } else if (name == "port") {
            s.port = port_setting(v);
        } else if (name == "username") {
            s.username = text_setting(name, v);
        } else if (name == "password") {
            s.password = text_setting(name, v);
        } else if (name == "key_filename") {
            s.key_filename = expand_home(text_setting(name, v));
        } else if (name == "passphrase") {
            s.passphrase = text_setting(name, v);
        } else if (name == "timeout") {
            // NaN fails the > 0 test, so 0, -1, NaN and infinity are refused and 2.5 is kept.
            if (!v.is_number() || !(v.as_real() > 0) || !std::isfinite(v.as_real()))
                throw SettingsRefused("connect setting 'timeout' must be a positive number of seconds, got " +
                                      value_text(v));
            s.timeout = v.as_real();
        } else if (name == "known_hosts") {
            s.known_hosts = expand_home(text_setting(name, v));
        } else if (name == "accept_new_host_key") {
            if (!v.is_bool())
                throw SettingsRefused("connect setting 'accept_new_host_key' must be True or False, got " +
                                      value_text(v));
            s.accept_new_host_key = v.as_bool();
        }
    }
    if (!have_host) throw SettingsRefused("no hostname among the connect settings");
    // Without known_hosts, the default file under the home directory is used.
    if (s.known_hosts.empty()) s.known_hosts = expand_home("~/.ssh/known_hosts");
    return s;
}

}  // namespace kel
