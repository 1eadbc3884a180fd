#pragma once
// Secrets are never printed or logged. Every dict that goes into a printed
// line or a log record passes through masked() (or shown(), its text), which
// replaces the value of every entry whose name suggests a secret with '***'.
#include <string>
#include <string_view>

#include "kel/value.hpp"

namespace kel {

// Whether a setting of this name holds a secret. Case does not matter, nor
// "_", "-", "." or camelCase between words. Secret: a name containing
// password, passwd, passphrase, secret, token or credential; a name with
// the word pwd, pkey, privatekey or apikey; a name with the words private,
// api or access followed by key ("private_key", "apiKey", "ACCESS-KEY").
// Not secret: key_filename, known_hosts and other names of files or keys
// that are no key material themselves.
bool is_secret_name(std::string_view name);

// A copy of `v` in which every map entry with a secret name and a value
// other than null holds the text "***"; maps inside lists and maps are
// masked too. Any other value is returned unchanged.
Value masked(const Value& v);

// repr(masked(v)): the text of a dict for a printed line or a log record.
std::string shown(const Value& v);

}  // namespace kel
