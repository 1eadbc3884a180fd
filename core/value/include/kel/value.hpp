#pragma once
// kel::Value: the one dynamic value of the system: null (the absent value),
// bool, int64, double, text, bytes, list, insertion-ordered map, ndarray, a
// wide integer (one beyond the int64 range that CBOR carries untagged), and
// two kinds a detector stream brings: a tagged item (a CBOR tag the decoder
// left in place) and a generic array (an array of values of any kind).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kel/buffer.hpp"
#include "kel/errors.hpp"
#include "kel/ndarray.hpp"

namespace kel {

class Value;

// Raw bytes (may hold NULs); shares its buffer.
struct Bytes {
    Buffer buf;
    Bytes() = default;
    explicit Bytes(Buffer b) : buf(std::move(b)) {}
    explicit Bytes(std::string_view s) : buf(Buffer::copy_of(s)) {}
    std::string_view view() const { return buf.view(); }
    std::size_t size() const { return buf.size(); }
    friend bool operator==(const Bytes& a, const Bytes& b) { return a.buf == b.buf; }
};

using List = std::vector<Value>;

// A CBOR tag left in place by the decoder: its number and its decoded content.
// The content is shared by copies and never changed.
class Tagged {
public:
    Tagged(std::uint64_t tag, Value content);
    std::uint64_t tag() const { return tag_; }
    const Value& content() const { return *content_; }
    friend bool operator==(const Tagged& a, const Tagged& b);

private:
    std::uint64_t tag_;
    std::shared_ptr<const Value> content_;
};

// An integer beyond the int64 range that CBOR carries without a tag, kept as
// CBOR holds it: a sign and the 64-bit argument of the item's head. Unsigned:
// the argument itself, 2**63 .. 2**64-1 (what uint64 senders produce);
// negative: -1 - argument, -2**64 .. -2**63-1. Integers of the int64 range are
// never wide: the constructor refuses an argument of 2**63-1 or less.
class WideInt {
public:
    // Throws TypeError for an argument within the int64 range.
    WideInt(bool negative, std::uint64_t argument);
    bool negative() const { return negative_; }
    std::uint64_t argument() const { return argument_; }
    // The value as uint64; throws TypeError for a negative one.
    std::uint64_t as_uint64() const;
    // Decimal digits with a leading '-' when negative: "18446744073709551615".
    std::string decimal() const;
    friend bool operator==(const WideInt&, const WideInt&) = default;

private:
    bool negative_;
    std::uint64_t argument_;
};

// An n-dimensional array whose elements are values of any kind, held in one
// flat list in row-major order (column-major when `column_major`).
class GenericArray {
public:
    // Throws TypeError when the shape's product differs from the element count.
    GenericArray(std::vector<std::size_t> shape, List elements, bool column_major = false);
    const std::vector<std::size_t>& shape() const { return shape_; }
    const List& elements() const { return elements_; }
    bool column_major() const { return column_major_; }
    friend bool operator==(const GenericArray& a, const GenericArray& b);

private:
    std::vector<std::size_t> shape_;
    List elements_;
    bool column_major_ = false;
};

// Map with text keys that keeps insertion order; storing under a present key
// keeps its place. Small maps are searched in order; a map that outgrows that
// keeps a hash index of entry positions beside its entries, so look-ups stay
// constant time however many keys a record holds. Keys are never changed
// through the iterators (values may be).
class Map {
public:
    using Entry = std::pair<std::string, Value>;
    Map() = default;
    Map(std::initializer_list<Entry> entries);

    std::size_t size() const;
    bool empty() const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Checked access: throws KeyError naming the key.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    // The value, or null when missing.
    const Value& get(std::string_view key) const;
    // Inserts null when missing.
    Value& operator[](std::string_view key);
    void set(std::string_view key, Value v);
    bool erase(std::string_view key);

    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::vector<Entry>::iterator begin();
    std::vector<Entry>::iterator end();
    const std::vector<Entry>& entries() const { return entries_; }

    // Equal when they hold the same keys with equal values; key order does not
    // change what a record means.
    friend bool operator==(const Map& a, const Map& b);

private:
    // The position of `key` in entries_, or npos.
    std::size_t position(std::string_view key) const;
    // Indexes the entry just appended at `pos`, making or growing the table as needed.
    void index_entry(std::size_t pos);
    // Puts the position of entry `pos` in the first free slot from its key's hash.
    void place(std::size_t pos);
    void rebuild_index();

    std::vector<Entry> entries_;
    // Open-addressed table of entry positions plus one (0: free slot); its size
    // is a power of two at least twice the entries. Empty while the map is small.
    std::vector<std::uint32_t> slots_;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, Real, Text, Bytes, List, Map, Array, Tagged, GenericArray, WideInt };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
    // Above the int64 range: an unsigned wide integer.
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(double d) : v_(d) {}
    Value(float d) : v_(double{d}) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}
    Value(NdArray a) : v_(std::move(a)) {}
    Value(Tagged t) : v_(std::move(t)) {}
    Value(GenericArray a) : v_(std::move(a)) {}
    Value(WideInt w) : v_(w) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const char* kind_name() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_real() const { return kind() == Kind::Real; }
    // Wide integers are not numbers here: as_real() would round most of them.
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_tagged() const { return kind() == Kind::Tagged; }
    bool is_generic_array() const { return kind() == Kind::GenericArray; }
    bool is_wide_int() const { return kind() == Kind::WideInt; }

    // Checked conversions; throw TypeError on another kind.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_real() const;  // ints are widened
    const std::string& as_text() const;
    const Bytes& as_bytes() const;
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();
    const NdArray& as_array() const;
    const Tagged& as_tagged() const;
    const GenericArray& as_generic_array() const;
    const WideInt& as_wide_int() const;

    // Map access. `at` throws KeyError when missing (TypeError when not a map);
    // `get` gives null when missing or when this is not a map.
    const Value& at(std::string_view key) const;
    Value& at(std::string_view key);
    const Value& get(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Inserting access; a null value becomes an empty map first.
    Value& operator[](std::string_view key);
    const Value& operator[](std::string_view key) const { return at(key); }
    // List access, checked.
    const Value& at(std::size_t i) const;
    Value& at(std::size_t i);
    void push_back(Value v);
    std::size_t size() const;  // entries of a map or list, length of text or bytes

    // Equality and hashing by exact kind: 1 differs from "1" and from 1.0.
    friend bool operator==(const Value& a, const Value& b);
    std::size_t hash() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, NdArray, Tagged,
                 GenericArray, WideInt>
        v_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline std::vector<Map::Entry>::const_iterator Map::begin() const { return entries_.begin(); }
inline std::vector<Map::Entry>::const_iterator Map::end() const { return entries_.end(); }
inline std::vector<Map::Entry>::iterator Map::begin() { return entries_.begin(); }
inline std::vector<Map::Entry>::iterator Map::end() { return entries_.end(); }

// A readable one-line rendering for logs and messages (JSON-like, arrays summarised, secrets masked: kel/secrets.hpp).
std::string repr(const Value& v);

}  // namespace kel

template <> struct std::hash<kel::Value> {
    std::size_t operator()(const kel::Value& v) const { return v.hash(); }
};
