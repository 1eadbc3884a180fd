#pragma once
// Entries of appendable datasets: what one entry looks like, and the entry
// form of a routed value.
#include <optional>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel::depotline {

// The element type and shape of one entry; either may still be unknown.
struct RowLayout {
    static constexpr const char* text_dtype = "str";
    std::optional<std::string> dtype;  // a dtype text, or text_dtype
    std::optional<std::vector<std::size_t>> shape;

    bool is_text() const { return dtype && *dtype == text_dtype; }
    bool complete() const { return is_text() || (dtype && shape); }
};

// The layout that a dataset description configures (`dtype`, `shape`); throws
// Error naming the dataset when either is malformed.
RowLayout layout_of_description(const Value& description, const std::string& datasetname);

// The JSON text that a list without a dataset form is kept as. A list holding
// a text that is not valid UTF-8 has none (JSON would change its bytes): Error.
std::string json_text_of(const Value& list);

// The entry form of a value: arrays, numbers (integers above the int64 range
// too, which make a dataset typed by them uint64), booleans and texts as they are,
// rectangular numeric lists as arrays, other lists as their JSON text, byte
// strings as "|u1" arrays. Throws Error for null, records, integers below
// the int64 range and lists that json_text_of refuses.
Value row_of(const Value& v);

// The layout of an entry made by row_of.
RowLayout layout_of_row(const Value& row);

// "part" of a split dataset: base + "_" + six digits.
std::string part_name(const std::string& base, std::size_t part);

}  // namespace kel::depotline
