/*
 * Validates UTF-8 one sequence at a time and reports the first bad byte. utf8_sequence_length
 * gives the length of the well-formed sequence starting at a position, or 0, and
 * first_invalid_utf8 steps through a string with it. utf8_fault and first_invalid_utf8_text build
 * on these to describe a fault or to find a bad text inside a Value. utf8_from_latin1 converts
 * Latin-1 bytes to UTF-8.
 */
#include "kel/utf8.hpp"

#include <cstdio>

namespace kel {

// at must be below s.size(), because byte(at) is read without a check.
std::size_t utf8_sequence_length(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    // Only the second byte has a narrowed range; the later bytes need only be continuation bytes
    // of the form 10xxxxxx.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;   // overlong below U+0800
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;   // overlong below U+10000
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    // A sequence cut off by the end of the string is invalid.
    if (s.size() - at < n) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    return n;
}

std::size_t first_invalid_utf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t n = utf8_sequence_length(s, at);
        if (n == 0) return at;
        at += n;
    }
    return std::string_view::npos;
}

std::string utf8_fault(std::string_view s) {
    const std::size_t at = first_invalid_utf8(s);
    if (at == std::string_view::npos) return {};
    char buf[80];
    std::snprintf(buf, sizeof buf, "byte 0x%02x at offset %zu is not valid UTF-8", static_cast<unsigned char>(s[at]), at);
    return buf;
}

std::string utf8_from_latin1(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // Example: 0xE9 becomes 0xC3 0xA9. Latin-1 reaches only U+00FF, so two bytes always
            // suffice, which is why twice the size is reserved.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const std::string* first_invalid_utf8_text(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Text: return is_valid_utf8(v.as_text()) ? nullptr : &v.as_text();
    case Value::Kind::List:
        for (const Value& e : v.as_list())
            if (const std::string* bad = first_invalid_utf8_text(e)) return bad;
        return nullptr;
    case Value::Kind::Map:
        for (const auto& [k, e] : v.as_map()) {
            // Map keys are checked before their values. The returned pointer points into v and is
            // valid only as long as v is.
            if (!is_valid_utf8(k)) return &k;
            if (const std::string* bad = first_invalid_utf8_text(e)) return bad;
        }
        return nullptr;
    default: return nullptr;
    }
}

}  // namespace kel
