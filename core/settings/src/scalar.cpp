/*
 * Classifies, parses and formats YAML plain scalars, and picks how a text can be written back.
 * resolve_plain maps a bare token to Null, Bool, Int, Float or Text, and the parse_* functions
 * turn a token of the matching kind into a value. The format_* functions do the reverse.
 * plain_safe, single_safe and the two quoting functions choose and build the written form of a
 * text. plain_safe calls resolve_plain, so a text that would read back as another kind is never
 * written unquoted.
 */
#include "kel/nested/scalar.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kel/json.hpp"

namespace kel::yaml {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// An empty view gives false, so an empty sign-stripped number such as "+" is never taken as
// digits.
bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// One optional sign, then at least one digit; "+7" and "-0" pass, "+" and "1_000" do not.
bool is_decimal_int(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return all_of(s, is_digit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_decimal_real(std::string_view s) {
    // Both the mantissa and the exponent must have at least one digit, and the whole view must be
    // consumed, so "1." and ".5" pass while "." and "1e" fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits == 0 && frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// A sign is accepted only for infinity; is_nan takes no sign.
bool is_inf(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return s == ".inf" || s == ".Inf" || s == ".INF";
}
bool is_nan(std::string_view s) { return s == ".nan" || s == ".NaN" || s == ".NAN"; }

bool is_indicator(char c) {
    switch (c) {
        case '-': case '?': case ':': case ',': case '[': case ']': case '{': case '}':
        case '#': case '&': case '*': case '!': case '|': case '>': case '\'': case '"':
        case '%': case '@': case '`':
            return true;
        default:
            return false;
    }
}
bool is_flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

}  // namespace

Kind resolve_plain(std::string_view t) {
    // The empty token also resolves to Null, so an empty unquoted value reads as null rather than
    // as an empty text.
    if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Kind::Null;
    if (parse_bool(t)) return Kind::Bool;
    if (is_decimal_int(t)) return Kind::Int;
    // The prefix checks need at least one digit after "0o" or "0x", so a bare "0x" falls through
    // to Text.
    if (t.size() > 2 && t[0] == '0' && t[1] == 'o' && all_of(t.substr(2), [](char c) { return c >= '0' && c <= '7'; }))
        return Kind::Int;
    if (t.size() > 2 && t[0] == '0' && t[1] == 'x' && all_of(t.substr(2), is_hex)) return Kind::Int;
    if (is_decimal_real(t) || is_inf(t) || is_nan(t)) return Kind::Float;
    return Kind::Text;
}

std::optional<bool> parse_bool(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

std::optional<std::int64_t> parse_int(std::string_view t) {
    int base = 10;
    std::string digits;
    // The octal and hex paths do not validate the digits here; the end check after strtoll rejects
    // any character it did not consume, for example "0o78" stops at the 8.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
        base = t[1] == 'o' ? 8 : 16;
        digits = std::string(t.substr(2));
    } else if (is_decimal_int(t)) {
        digits = std::string(t);
    } else {
        return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(digits.c_str(), &end, base);
    // ERANGE marks a value outside long long, so an overflowing token gives nullopt rather than a
    // clamped number.
    if (errno == ERANGE || end != digits.c_str() + digits.size()) return std::nullopt;
    return static_cast<std::int64_t>(v);
}

std::optional<double> parse_real(std::string_view t) {
    if (is_nan(t)) return std::numeric_limits<double>::quiet_NaN();
    // The sign test at index 0 makes "-.inf" negative, while "+.inf" and ".inf" are positive.
    if (is_inf(t)) return t[0] == '-' ? -std::numeric_limits<double>::infinity()
                                      : std::numeric_limits<double>::infinity();
    if (!is_decimal_real(t)) return std::nullopt;
    std::string s(t);
    // is_decimal_real has already checked the whole token, so strtod needs no end pointer.
    return std::strtod(s.c_str(), nullptr);
}

std::string format_bool(bool b) { return b ? "true" : "false"; }
std::string format_int(std::int64_t i) { return std::to_string(i); }
// NaN and infinities get the YAML spellings that parse_real reads back; finite values go to
// kel::format_real.
std::string format_real(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d < 0 ? "-.inf" : ".inf";
    return kel::format_real(d);
}

bool plain_safe(std::string_view t, bool in_flow, bool as_key) {
    // Any token resolving to something other than Text is refused, so "true", "12" or "~" will be
    // quoted and keep their text kind.
    if (t.empty() || resolve_plain(t) != Kind::Text) return false;
    // A bare "<<" key would be read as a merge key.
    if (as_key && t == "<<") return false;
    // Edge blanks would be trimmed on reading, and a trailing ':' would read as a key indicator.
    if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
    // Lines opening with these are document markers.
    if (t.starts_with("---") || t.starts_with("...")) return false;
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return false;  // tabs, line breaks, control characters
    if (is_indicator(t[0])) {
        // "-x", "?x", ":x" are plain when the next character is no blank.
        bool dash_like = t[0] == '-' || t[0] == '?' || t[0] == ':';
        // Example: "-x" stays plain, while "- x", "-" and, inside a flow collection, "-[" do not.
        if (!dash_like || t.size() < 2 || t[1] == ' ' || (in_flow && is_flow_indicator(t[1]))) return false;
    }
    // ": " would split a key from its value, and " #" would open a comment.
    if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) return false;
    if (in_flow) {
        for (char c : t)
            if (is_flow_indicator(c) || c == ':') return false;
    }
    return true;
}

// Single quotes offer no escapes, so any control character, including a tab or line break, forces
// double quoting.
bool single_safe(std::string_view t) {
    for (unsigned char c : t)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string single_quoted(std::string_view t) {
    std::string out = "'";
    for (char c : t) {
        // An embedded quote is doubled, so it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::string double_quoted(std::string_view t) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "\"";
    for (unsigned char c : t) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\v': out += "\\v"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case 0x1b: out += "\\e"; break;
            default:
                // Other control bytes become two-digit hex escapes; byte 0x01 gives \x01. Bytes
                // from 0x80 up pass through unchanged.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace kel::yaml
