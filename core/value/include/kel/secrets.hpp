#pragma once
// Secrets are never printed or logged. repr() (kel/value.hpp), the one
// rendering of a value for a log record or a printed line, writes the value
// of every entry whose name suggests a secret as "***", at any depth. A line
// that shows a value in another form (JSON text, an indented layout) renders
// masked(v) instead of v.
#include <string>
#include <string_view>

#include "kel/value.hpp"

namespace kel {

// What a secret's value is shown as.
inline constexpr std::string_view kSecretMask = "***";

// Whether a setting of this name holds a secret. Case does not matter, nor
// "_", "-", "." or camelCase between words. Secret: a name containing
// password, passwd, passphrase, secret, token or credential; a name with
// the word pwd, pkey, privatekey or apikey; a name with the words private,
// api or access followed by key ("private_key", "apiKey", "ACCESS-KEY").
// Not secret: key_filename, known_hosts and other names of files or keys
// that are no key material themselves.
bool is_secret_name(std::string_view name);

// Whether the map entry (name, value) is shown masked: a secret name with a
// value other than null.
bool hides_secret(std::string_view name, const Value& value);

// A copy of `v` in which every map entry that hides_secret holds the text
// "***", at any depth: maps inside maps, lists, tagged items and arrays of
// values are masked too. Any other value is returned unchanged.
Value masked(const Value& v);

// dumps_json(masked(v)): the JSON text of a value for a printed line or a log
// record (where a line shows JSON rather than repr()).
std::string json_shown(const Value& v);

}  // namespace kel
