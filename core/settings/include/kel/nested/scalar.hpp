#pragma once
// Scalar texts: how a plain scalar resolves (YAML 1.2 core schema), how typed
// values are written, and which texts may be written without quotes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kel/nested/node.hpp"

namespace kel::yaml {

// The kind a plain, untagged scalar reads as: null ("", "~", "null"), bool
// ("true", "False", ...), int (decimal, 0o octal, 0x hex), float (decimal,
// exponent, .inf, .nan) or text.
Kind resolve_plain(std::string_view text);

std::optional<bool> parse_bool(std::string_view text);
// Integers as the core schema writes them; nullopt when the text is another
// kind or out of the 64-bit range.
std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<double> parse_real(std::string_view text);

// Written forms of new values: "true", "42", "1.5", "1e-05", ".inf", ".nan".
std::string format_bool(bool b);
std::string format_int(std::int64_t i);
std::string format_real(double d);

// Whether `text` written plain reads back as the same text (not another kind,
// and no character that the syntax would take otherwise). `in_flow`: inside
// [..] or {..}; `as_key`: written as a map key.
bool plain_safe(std::string_view text, bool in_flow, bool as_key);
// Whether `text` fits between single quotes on one line.
bool single_safe(std::string_view text);
// The quoted forms.
std::string single_quoted(std::string_view text);
std::string double_quoted(std::string_view text);

}  // namespace kel::yaml
