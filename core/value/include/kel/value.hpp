#pragma once
// kel::Value: the one dynamic value of the system: null (the absent value),
// bool, int64, double, text, bytes, list, insertion-ordered map, ndarray.
#include <cstdint>
#include <initializer_list>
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
    enum class Kind { Null, Bool, Int, Real, Text, Bytes, List, Map, Array };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t{i}) {}
    Value(long i) : v_(std::int64_t{i}) {}
    Value(long long i) : v_(std::int64_t{i}) {}
    Value(unsigned i) : v_(std::int64_t{i}) {}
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

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const char* kind_name() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_int() const { return kind() == Kind::Int; }
    bool is_real() const { return kind() == Kind::Real; }
    bool is_number() const { return is_int() || is_real(); }
    bool is_text() const { return kind() == Kind::Text; }
    bool is_bytes() const { return kind() == Kind::Bytes; }
    bool is_list() const { return kind() == Kind::List; }
    bool is_map() const { return kind() == Kind::Map; }
    bool is_array() const { return kind() == Kind::Array; }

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
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, List, Map, NdArray> v_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline std::vector<Map::Entry>::const_iterator Map::begin() const { return entries_.begin(); }
inline std::vector<Map::Entry>::const_iterator Map::end() const { return entries_.end(); }
inline std::vector<Map::Entry>::iterator Map::begin() { return entries_.begin(); }
inline std::vector<Map::Entry>::iterator Map::end() { return entries_.end(); }

// A readable one-line rendering for logs and messages (JSON-like, arrays summarised).
std::string repr(const Value& v);

}  // namespace kel

template <> struct std::hash<kel::Value> {
    std::size_t operator()(const kel::Value& v) const { return v.hash(); }
};
