#include "kel/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "kel/tag_resolver.hpp"
#include "kel/utf8.hpp"

namespace kel {

namespace {

// Builds nested arrays from dimension `dim` inward, consuming elements in storage order through
// the shared `index`. Example: shape {2,3} yields two inner arrays, reading elements 0-2 and then
// 3-5. A zero-dimensional array yields a one-element array, which callers unwrap with [0].
ordered_json array_to_json(const NdArray& a, std::size_t dim, std::size_t& index) {
    ordered_json out = ordered_json::array();
    const std::size_t n = a.shape().empty() ? 1 : a.shape()[dim];
    const bool leaf = a.shape().empty() || dim + 1 == a.shape().size();
    const char kind = a.type().kind;
    for (std::size_t i = 0; i < n; ++i) {
        if (!leaf) {
            out.push_back(array_to_json(a, dim + 1, index));
        } else if (kind == 'f') {
            out.push_back(a.real_at(index++));
        } else if (kind == 'b') {
            // A bool element is true for any nonzero stored value.
            out.push_back(a.int_at(index++) != 0);
        } else if (kind == 'u') {
            out.push_back(static_cast<std::uint64_t>(a.int_at(index++)));  // int_at wraps uint64 above 2**63-1
        } else {
            out.push_back(a.int_at(index++));
        }
    }
    return out;
}

// Declared ahead because write_list and write call each other.
void write(std::string& out, const Value& v);

// Bignums longer than this are not written as JSON numbers (the decimal
// conversion takes time quadratic in the length).
constexpr std::size_t kMaxBignumBytes = 1024;

// The decimal digits of a bignum (tag 2: n, tag 3: -1 - n, n the big-endian
// bytes), or nothing when the item is no bignum.
std::optional<std::string> bignum_decimal(const Tagged& t) {
    // Other tags, or bytes-less content, give nullopt so that write falls through to its "no JSON
    // form" error.
    if ((t.tag() != kPositiveBignumTag && t.tag() != kNegativeBignumTag) || !t.content().is_bytes()) return std::nullopt;
    std::string_view bytes = t.content().as_bytes().view();
    if (bytes.size() > kMaxBignumBytes) {
        throw EncodeError("a bignum of " + std::to_string(bytes.size()) + " bytes is too long to write as JSON");
    }
    // n in base 10**9, least significant limb first
    std::vector<std::uint32_t> limbs;
    // Multiplies the base-10**9 number by 256 and adds each byte. Example: bytes 01 00 give limbs
    // [1] after the first byte, then 1*256+0 = [256], written as "256".
    for (char c : bytes) {
        std::uint64_t carry = static_cast<unsigned char>(c);
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t x = std::uint64_t{limb} * 256 + carry;
            limb = static_cast<std::uint32_t>(x % 1000000000);
            carry = x / 1000000000;
        }
        for (; carry; carry /= 1000000000) limbs.push_back(static_cast<std::uint32_t>(carry % 1000000000));
    }
    // Example: limbs [999999999] become [0, 1], that is 1000000000. Empty bytes under tag 3 push a
    // single 1 and give "-1".
    if (t.tag() == kNegativeBignumTag) {  // -1 - n: the magnitude is n + 1
        std::size_t i = 0;
        for (; i < limbs.size() && limbs[i] == 999999999; ++i) limbs[i] = 0;
        if (i == limbs.size()) limbs.push_back(1);
        else ++limbs[i];
    }
    // Empty or all-zero bytes never push a limb, so the value is zero.
    if (limbs.empty()) return std::string("0");
    std::string digits = std::to_string(limbs.back());
    // Each lower limb is padded to nine digits. Example: limbs [5, 1] give "1" + "000000005".
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        std::string part = std::to_string(limbs[i]);
        digits += std::string(9 - part.size(), '0') + part;
    }
    return t.tag() == kNegativeBignumTag ? "-" + digits : digits;
}

void write_list(std::string& out, const List& l) {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        write(out, l[i]);
    }
    out += ']';
}

// Goes back through from_json so that reals and strings in arrays use this file's own formatting
// and quoting rather than the library's dump.
void write_json(std::string& out, const ordered_json& j) { out += dumps_json(from_json(j)); }

void write(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    // Writes the integer in plain decimal form.
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Real: out += format_real(v.as_real()); break;
    case Value::Kind::Text: out += json_quote(v.as_text()); break;
    case Value::Kind::Bytes: throw EncodeError("bytes cannot be written as JSON");
    case Value::Kind::List: write_list(out, v.as_list()); break;
    case Value::Kind::Map: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
            if (!first) out += ", ";
            first = false;
            out += json_quote(k);
            out += ": ";
            write(out, e);
        }
        out += '}';
        break;
    }
    case Value::Kind::Array: {
        std::size_t index = 0;
        // A zero-dimensional array is written as its single element rather than a one-element
        // list.
        ordered_json j = v.as_array().shape().empty() ? array_to_json(v.as_array(), 0, index)[0]
                                                      : array_to_json(v.as_array(), 0, index);
        write_json(out, j);
        break;
    }
    case Value::Kind::WideInt: out += v.as_wide_int().decimal(); break;
    case Value::Kind::Tagged:
        // Only positive or negative bignums with byte content have a decimal form; every other tag
        // throws below.
        if (auto digits = bignum_decimal(v.as_tagged())) {
            out += *digits;
            break;
        }
        throw EncodeError(std::string("a ") + v.kind_name() + " has no JSON form");
    case Value::Kind::GenericArray: throw EncodeError(std::string("a ") + v.kind_name() + " has no JSON form");
    }
}

// Decodes one UTF-8 code point starting at s[i]; a byte that begins no valid
// sequence becomes U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // A length of 0 means the byte starts no valid sequence, and only that one byte is skipped.
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
        ++i;
        return 0xFFFD;
    }
    const auto c = static_cast<unsigned char>(s[i++]);
    if (n == 1) return c;
    // Masks off the lead byte's length marker (0x1F for two bytes, 0x0F for three, 0x07 for four).
    // Example: C3 A9 gives 0x03, then (3 << 6) | 0x29 = U+00E9.
    char32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return cp;
}

void append_u(std::string& out, unsigned code) {
    char buf[16];
    // Masked to 16 bits; callers pass only values below 0x10000, including surrogate halves.
    std::snprintf(buf, sizeof buf, "\\u%04x", code & 0xFFFFu);
    out += buf;
}

}  // namespace

// Unlike dumps_json, this rejects negative wide integers and all bignum tags, because the model
// holds only int64, uint64 and double numbers.
ordered_json to_json(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Real: return v.as_real();
    case Value::Kind::Text: return v.as_text();
    case Value::Kind::Bytes: throw EncodeError("bytes cannot be written as JSON");
    case Value::Kind::List: {
        ordered_json out = ordered_json::array();
        for (const Value& e : v.as_list()) out.push_back(to_json(e));
        return out;
    }
    case Value::Kind::Map: {
        ordered_json out = ordered_json::object();
        for (const auto& [k, e] : v.as_map()) out[k] = to_json(e);
        return out;
    }
    case Value::Kind::Array: {
        std::size_t index = 0;
        ordered_json j = array_to_json(v.as_array(), 0, index);
        return v.as_array().shape().empty() ? j[0] : j;
    }
    case Value::Kind::WideInt:
        if (!v.as_wide_int().negative()) return v.as_wide_int().as_uint64();
        throw EncodeError("integer " + v.as_wide_int().decimal() + " has no form in the JSON model (dumps_json writes it)");
    case Value::Kind::Tagged:
    case Value::Kind::GenericArray: throw EncodeError(std::string("a ") + v.kind_name() + " has no JSON form");
    }
    return nullptr;
}

Value from_json(const ordered_json& j) {
    switch (j.type()) {
    case ordered_json::value_t::null: return Value();
    case ordered_json::value_t::boolean: return Value(j.get<bool>());
    // Unsigned numbers stay apart from signed ones, so values above INT64_MAX survive unchanged.
    case ordered_json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case ordered_json::value_t::number_float: return Value(j.get<double>());
    case ordered_json::value_t::string: return Value(j.get<std::string>());
    case ordered_json::value_t::array: {
        List l;
        l.reserve(j.size());
        for (const auto& e : j) l.push_back(from_json(e));
        return Value(std::move(l));
    }
    case ordered_json::value_t::object: {
        Map m;
        for (const auto& [k, e] : j.items()) m.set(k, from_json(e));
        return Value(std::move(m));
    }
    case ordered_json::value_t::binary: {
        const auto& b = j.get_binary();
        return Value(Bytes(Buffer::copy_of(b.data(), b.size())));
    }
    // Any other type, such as the library's discarded marker, becomes null.
    default: return Value();
    }
}

Value loads_json(std::string_view text) {
    try {
        // Arguments: no parser callback, throw on errors, comments not allowed. Every library
        // exception becomes a DecodeError.
        return from_json(ordered_json::parse(text.begin(), text.end(), nullptr, true, false));
    } catch (const nlohmann::json::exception& e) {
        throw DecodeError(std::string("invalid JSON: ") + e.what());
    }
}

std::string dumps_json(const Value& v) {
    std::string out;
    write(out, v);
    return out;
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // next_code_point advances i by the whole sequence, or by one byte for an invalid one.
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
                append_u(out, static_cast<unsigned>(cp));
            } else if (cp >= 0x10000) {
                char32_t v = cp - 0x10000;
                append_u(out, 0xD800 + static_cast<unsigned>(v >> 10));
                append_u(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
                out += static_cast<char>(cp);
            }
        }
    }
    out += '"';
    return out;
}

std::string format_real(double d) {
    // Non-finite values are written as these bare words rather than rejected.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    // Shortest round-trip digits in scientific form, then laid out as repr() of a float does.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Examples: 1e16 gives "1e+16" and 1.5e-5 gives "1.5e-05", since the exponent always has at
    // least two digits.
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += eb;
    } else if (exp < 0) {
        // Example: 0.00123 has digits "123" and exponent -3, giving "0." + "00" + "123".
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        // Examples: 1234.5 has digits "12345" and point 4, giving "1234.5"; 100.0 has digits "1"
        // and point 3, giving "100" + ".0".
        auto point = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= point) {
            out = digits + std::string(point - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, point) + "." + digits.substr(point);
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace kel
