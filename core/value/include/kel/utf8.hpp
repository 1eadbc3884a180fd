#pragma once
// UTF-8 texts (RFC 3629): which byte sequences are valid, and texts of other
// encodings brought into UTF-8.
//
// Message texts travel as they were received: the codec takes a CBOR text
// holding bytes that are not valid UTF-8 as it is and encodes it back as the
// same item, so relaying nodes pass it on unchanged. Where a text is stored
// (the HDF5 writer layer), one that is not valid UTF-8 is refused. Log lines
// (kel::repr) show each of its bytes that begins no valid sequence as \xNN.
#include <cstddef>
#include <string>
#include <string_view>

#include "kel/value.hpp"

namespace kel {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[at], or 0
// when the bytes there are none: a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate (U+D800..U+DFFF) or a code point above
// U+10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at);

// The offset of the first byte that begins no valid sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s);
inline bool is_valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

// Why `s` is not valid UTF-8 ("byte 0xff at offset 1 is not valid UTF-8"),
// or the empty text when it is.
std::string utf8_fault(std::string_view s);

// Each byte taken as a Latin-1 (ISO 8859-1) character, written as UTF-8:
// bytes below 0x80 stay, the others become two bytes ("\xe9" -> "\xc3\xa9").
std::string utf8_from_latin1(std::string_view s);

// The first text in `v` (a text, or one held in a list, a record's keys or
// values, at any depth) that is not valid UTF-8, or nullptr.
const std::string* first_invalid_utf8_text(const Value& v);

}  // namespace kel
