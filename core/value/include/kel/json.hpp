#pragma once
// The JSON bridge: kel::Value to and from nlohmann ordered_json, and the one
// JSON writer of the system (", " and ": " separators, ASCII escapes, floats
// in their shortest round-trip form).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kel/value.hpp"

namespace kel {

using ordered_json = nlohmann::ordered_json;

// Arrays become nested lists; unsigned wide integers uint64 numbers; bytes,
// tagged items and negative wide integers cannot be written (EncodeError).
ordered_json to_json(const Value& v);
// Objects keep their key order; integers stay integers.
Value from_json(const ordered_json& j);

// Parses JSON text (UTF-8); throws DecodeError with the parser's message.
Value loads_json(std::string_view text);
// Writes `v` as JSON text: {"a": 1, "b": [1, 2]} with non-ASCII escaped as \uXXXX.
// NaN and infinities are written as NaN, Infinity, -Infinity. Wide integers
// and bignums (tags 2 and 3, up to 1024 bytes) are plain decimal numbers:
// 2**64-1 as 18446744073709551615. Bytes and other tagged items throw EncodeError.
std::string dumps_json(const Value& v);
// One JSON string literal with ASCII escapes.
std::string json_quote(std::string_view text);
// A double in its shortest round-trip form, always showing it is a real: 1.0, 1e-05, 1.5e+20.
std::string format_real(double d);

}  // namespace kel
