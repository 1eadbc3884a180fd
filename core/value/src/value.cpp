/*
 * Implements the Value variant and its Map. Map keeps its entries in insertion order and, once it
 * holds more than kIndexFrom entries, adds an open-addressing hash index. Each slot of that index
 * holds an entry position plus one, and zero means empty; position, index_entry, place and
 * rebuild_index keep it in step with the entries. Value's typed accessors throw TypeError on the
 * wrong kind, its hash agrees with its equality, and repr masks secret map values and escapes
 * invalid UTF-8.
 */
#include "kel/value.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "kel/json.hpp"
#include "kel/secrets.hpp"
#include "kel/utf8.hpp"

namespace kel {

namespace {
// A shared null returned by reference for missing keys, so get needs no storage of its own.
const Value& null_value() {
    static const Value v;
    return v;
}

// Folds h into seed. The result depends on order, so list hashes depend on element order.
std::size_t mix(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// ---- Map ----

namespace {
// Up to this many entries a map is searched in order, which beats hashing.
constexpr std::size_t kIndexFrom = 16;
// A position no map can reach, used as the not-found result of position.
constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

Map::Map(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}

std::size_t Map::position(std::string_view key) const {
    // Without an index (16 entries or fewer) the entries are scanned in insertion order.
    if (slots_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return kMissing;
    }
    const std::size_t mask = slots_.size() - 1;
    // Linear probing: slots_.size() is a power of two, so the mask wraps the probe. The table is
    // kept at most half full, so an empty slot always ends a search for a missing key.
    for (std::size_t s = key_hash(key) & mask;; s = (s + 1) & mask) {
        const std::uint32_t p = slots_[s];
        // Zero marks an empty slot, which is why slots store position plus one.
        if (p == 0) return kMissing;
        if (entries_[p - 1].first == key) return p - 1;
    }
}

void Map::index_entry(std::size_t pos) {
    // Example: the 17th entry exceeds kIndexFrom and builds a first index of 128 slots (the
    // smallest power of two from 64 up that is at least 68). With 64 slots, a 33rd entry gives 66
    // > 64 and rebuilds to 256 slots.
    if (slots_.empty() ? entries_.size() > kIndexFrom : entries_.size() * 2 > slots_.size()) {
        rebuild_index();  // first index, or the table is half full: four times the entries now
        return;
    }
    // With no index and 16 entries or fewer, nothing is placed; the new entry is found by
    // scanning.
    if (!slots_.empty()) place(pos);
}

void Map::place(std::size_t pos) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = key_hash(entries_[pos].first) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(pos + 1);
}

void Map::rebuild_index() {
    slots_.clear();
    // Falling back to 16 or fewer entries, as after an erase, drops the index entirely.
    if (entries_.size() <= kIndexFrom) {
        slots_.shrink_to_fit();
        return;
    }
    // Keeps four times the entry count, and every position plus one, within the uint32 slots.
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() / 4) {
        throw TypeError("a map of " + std::to_string(entries_.size()) + " entries is too large");
    }
    std::size_t n = 64;
    while (n < entries_.size() * 4) n <<= 1;
    slots_.assign(n, 0);
    for (std::size_t pos = 0; pos < entries_.size(); ++pos) place(pos);
}

const Value* Map::find(std::string_view key) const {
    std::size_t pos = position(key);
    return pos == kMissing ? nullptr : &entries_[pos].second;
}

Value* Map::find(std::string_view key) {
    std::size_t pos = position(key);
    return pos == kMissing ? nullptr : &entries_[pos].second;
}

const Value& Map::at(std::string_view key) const {
    if (const Value* v = find(key)) return *v;
    throw KeyError("missing key '" + std::string(key) + "'");
}

Value& Map::at(std::string_view key) {
    if (Value* v = find(key)) return *v;
    throw KeyError("missing key '" + std::string(key) + "'");
}

const Value& Map::get(std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : null_value();
}

Value& Map::operator[](std::string_view key) {
    if (Value* v = find(key)) return *v;
    // A missing key is appended with a null value and indexed, so using operator[] on a missing
    // key grows the map even if nothing is assigned afterwards.
    entries_.emplace_back(std::string(key), Value());
    index_entry(entries_.size() - 1);
    return entries_.back().second;
}

// An existing key is overwritten in place and keeps its position in the order.
void Map::set(std::string_view key, Value v) { (*this)[key] = std::move(v); }

bool Map::erase(std::string_view key) {
    std::size_t pos = position(key);
    if (pos == kMissing) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    // Later entries shift down by one, so their stored positions go stale and the whole index is
    // rebuilt, or dropped if 16 or fewer entries remain.
    if (!slots_.empty()) rebuild_index();  // the positions after it moved
    return true;
}

bool operator==(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    // Order-insensitive: the sizes match and each key of a finds an equal value in b. Keys are
    // unique within a map, so this also covers every key of b.
    for (const auto& [k, v] : a.entries_) {
        const Value* other = b.find(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

// ---- WideInt ----

WideInt::WideInt(bool negative, std::uint64_t argument) : negative_(negative), argument_(argument) {
    // Arguments up to INT64_MAX are refused. Positive, they fit int64 as they are; negative, -1 -
    // argument is still at least INT64_MIN.
    if (argument <= kInt64Max) {
        throw TypeError("the integer argument " + std::to_string(argument) + " is within the int64 range, not wide");
    }
}

std::uint64_t WideInt::as_uint64() const {
    if (negative_) throw TypeError("integer " + decimal() + " is negative, not a uint64");
    return argument_;
}

std::string WideInt::decimal() const {
    if (!negative_) return std::to_string(argument_);
    // -1 - argument: the magnitude argument + 1 may be 2**64, one past uint64
    if (argument_ == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
    return "-" + std::to_string(argument_ + 1);
}

// ---- Value ----

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}
Value::Value(unsigned long long i) {
    // Values above INT64_MAX become a non-negative WideInt, so the int kind only ever holds int64
    // values.
    if (i > kInt64Max) v_ = WideInt(false, i);
    else v_ = static_cast<std::int64_t>(i);
}

const char* Value::kind_name() const {
    // Indexed by the variant index, so the order of these names must follow the order of the
    // alternatives in v_.
    static const char* names[] = {"null", "bool", "int", "float", "text", "bytes", "list", "map", "ndarray", "tagged item", "generic array",
                                  "wide integer"};
    return names[v_.index()];
}

// Returns the held alternative, or throws TypeError naming the expected kind, the actual kind and
// the value's repr, in which secret map values are masked.
#define KEL_CHECKED(T, NAME)                                                                        \
    if (auto* p = std::get_if<T>(&v_)) return *p;                                                   \
    throw TypeError(std::string("expected ") + NAME + ", got " + kind_name() + " " + repr(*this))

bool Value::as_bool() const { KEL_CHECKED(bool, "bool"); }
std::int64_t Value::as_int() const { KEL_CHECKED(std::int64_t, "int"); }
double Value::as_real() const {
    // An int is also accepted and widened to double, which is why the error message says "number".
    if (auto* p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
    KEL_CHECKED(double, "number");
}
const std::string& Value::as_text() const { KEL_CHECKED(std::string, "text"); }
const Bytes& Value::as_bytes() const { KEL_CHECKED(Bytes, "bytes"); }
const List& Value::as_list() const { KEL_CHECKED(List, "list"); }
List& Value::as_list() { KEL_CHECKED(List, "list"); }
const Map& Value::as_map() const { KEL_CHECKED(Map, "map"); }
Map& Value::as_map() { KEL_CHECKED(Map, "map"); }
const NdArray& Value::as_array() const { KEL_CHECKED(NdArray, "ndarray"); }
const Tagged& Value::as_tagged() const { KEL_CHECKED(Tagged, "tagged item"); }
const GenericArray& Value::as_generic_array() const { KEL_CHECKED(GenericArray, "generic array"); }
const WideInt& Value::as_wide_int() const { KEL_CHECKED(WideInt, "wide integer"); }
#undef KEL_CHECKED

const Value& Value::at(std::string_view key) const { return as_map().at(key); }
Value& Value::at(std::string_view key) { return as_map().at(key); }

const Value& Value::get(std::string_view key) const {
    if (auto* m = std::get_if<Map>(&v_)) return m->get(key);
    return null_value();
}

bool Value::contains(std::string_view key) const {
    auto* m = std::get_if<Map>(&v_);
    return m && m->contains(key);
}

Value& Value::operator[](std::string_view key) {
    // Indexing a null turns it into an empty map first; any other kind that is not a map throws
    // from as_map.
    if (is_null()) v_ = Map();
    return as_map()[key];
}

const Value& Value::at(std::size_t i) const {
    const List& l = as_list();
    if (i >= l.size()) throw KeyError("list index " + std::to_string(i) + " out of range");
    return l[i];
}

Value& Value::at(std::size_t i) {
    List& l = as_list();
    if (i >= l.size()) throw KeyError("list index " + std::to_string(i) + " out of range");
    return l[i];
}

void Value::push_back(Value v) {
    // A null becomes an empty list before the push; any other kind that is not a list throws.
    if (is_null()) v_ = List();
    as_list().push_back(std::move(v));
}

std::size_t Value::size() const {
    switch (kind()) {
    case Kind::Text: return std::get<std::string>(v_).size();
    case Kind::Bytes: return std::get<Bytes>(v_).size();
    case Kind::List: return std::get<List>(v_).size();
    case Kind::Map: return std::get<Map>(v_).size();
    case Kind::Array: return std::get<NdArray>(v_).count();
    case Kind::GenericArray: return std::get<GenericArray>(v_).elements().size();
    // Null, bool, int, float, tagged items and wide integers have no size.
    default: throw TypeError(std::string("a ") + kind_name() + " has no size");
    }
}

// Variant equality: the kinds must match, so int 1 and float 1.0 are unequal, while Map equality
// ignores entry order.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::size_t Value::hash() const {
    // Seeding with the variant index keeps equal payloads of different kinds apart.
    std::size_t seed = v_.index();
    switch (kind()) {
    case Kind::Null: return seed;
    case Kind::Bool: return mix(seed, std::hash<bool>{}(std::get<bool>(v_)));
    case Kind::Int: return mix(seed, std::hash<std::int64_t>{}(std::get<std::int64_t>(v_)));
    case Kind::Real: return mix(seed, std::hash<double>{}(std::get<double>(v_)));
    case Kind::Text: return mix(seed, std::hash<std::string>{}(std::get<std::string>(v_)));
    case Kind::Bytes: return mix(seed, std::hash<std::string_view>{}(std::get<Bytes>(v_).view()));
    case Kind::List:
        for (const Value& e : std::get<List>(v_)) seed = mix(seed, e.hash());
        return seed;
    case Kind::Map: {
        // Summing the per-entry hashes makes the result independent of insertion order, which
        // matches Map equality.
        std::size_t sum = 0;  // order-insensitive, like equality
        for (const auto& [k, e] : std::get<Map>(v_)) sum += mix(std::hash<std::string>{}(k), e.hash());
        return mix(seed, sum);
    }
    case Kind::Array: {
        const NdArray& a = std::get<NdArray>(v_);
        // Hashes the dtype, the shape and the raw bytes.
        seed = mix(seed, std::hash<std::string>{}(a.dtype()));
        for (std::size_t d : a.shape()) seed = mix(seed, d);
        return mix(seed, std::hash<std::string_view>{}(a.buffer().view()));
    }
    case Kind::Tagged: {
        const Tagged& t = std::get<Tagged>(v_);
        return mix(mix(seed, std::hash<std::uint64_t>{}(t.tag())), t.content().hash());
    }
    case Kind::WideInt: {
        const WideInt& w = std::get<WideInt>(v_);
        return mix(mix(seed, w.negative()), std::hash<std::uint64_t>{}(w.argument()));
    }
    case Kind::GenericArray: {
        const GenericArray& a = std::get<GenericArray>(v_);
        for (std::size_t d : a.shape()) seed = mix(seed, d);
        for (const Value& e : a.elements()) seed = mix(seed, e.hash());
        return mix(seed, a.column_major());
    }
    }
    return seed;
}

namespace {

// A text as a JSON string literal, each byte that begins no valid UTF-8
// sequence written as \xNN (JSON itself has no form for such bytes).
std::string quoted_text(std::string_view t) {
    std::string out = "\"";
    for (std::size_t at = 0; at < t.size();) {
        // Each round copies the longest valid run through json_quote, then writes one bad byte as
        // \xNN and carries on after it. Example: "a", byte 0xff, "b" gives "a\xffb".
        const std::size_t bad = first_invalid_utf8(t.substr(at));
        const std::string_view run = t.substr(at, bad);
        const std::string quoted = json_quote(run);
        // Drops the opening and closing quote of json_quote's result, because the outer quotes are
        // added here.
        out.append(quoted, 1, quoted.size() - 2);
        at += run.size();
        if (bad != std::string_view::npos) {
            char buf[8];
            // at is now on the bad byte and moves past it.
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(t[at++]));
            out += buf;
        }
    }
    return out + "\"";
}

}  // namespace

std::string repr(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Text: return quoted_text(v.as_text());
    // Bytes show only their length.
    case Value::Kind::Bytes: return "b<" + std::to_string(v.as_bytes().size()) + " bytes>";
    case Value::Kind::Array: {
        const NdArray& a = v.as_array();
        std::string s = "ndarray(" + a.dtype() + ", (";
        for (std::size_t i = 0; i < a.shape().size(); ++i) s += (i ? ", " : "") + std::to_string(a.shape()[i]);
        return s + "))";
    }
    case Value::Kind::Tagged: return "tag " + std::to_string(v.as_tagged().tag()) + "(" + repr(v.as_tagged().content()) + ")";
    case Value::Kind::GenericArray: {
        const GenericArray& a = v.as_generic_array();
        std::string s = "array((";
        for (std::size_t i = 0; i < a.shape().size(); ++i) s += (i ? ", " : "") + std::to_string(a.shape()[i]);
        s += "), [";
        for (std::size_t i = 0; i < a.elements().size(); ++i) s += (i ? ", " : "") + repr(a.elements()[i]);
        return s + (a.column_major() ? "], column-major)" : "])");
    }
    case Value::Kind::List: {
        std::string s = "[";
        bool first = true;
        for (const Value& e : v.as_list()) {
            s += (first ? "" : ", ") + repr(e);
            first = false;
        }
        return s + "]";
    }
    case Value::Kind::Map: {
        std::string s = "{";
        bool first = true;
        for (const auto& [k, e] : v.as_map()) {
            s += (first ? "" : ", ") + quoted_text(k) + ": ";
            // Secret values show as the repr of kSecretMask, the same mask that masked() uses.
            s += hides_secret(k, e) ? repr(Value(std::string(kSecretMask))) : repr(e);
            first = false;
        }
        return s + "}";
    }
    // The remaining kinds print in their JSON form.
    default: return dumps_json(v);
    }
}

}  // namespace kel
