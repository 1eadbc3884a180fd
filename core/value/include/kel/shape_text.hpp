#pragma once
// Shape texts: the dimension lengths of an array written as text, as
// "(2, 3)", "[2,3]", "2,3", "(6,)" or "6".
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kel {

// A decimal integer with an optional sign and blanks around it ("12",
// " -3 ", "+4"). Throws std::invalid_argument on anything else (blanks
// alone, "1.5", "0x10", a value beyond int64).
std::int64_t parse_decimal_integer(std::string_view text);
// The same for an unsigned integer up to 2**64-1 (no '-').
std::uint64_t parse_decimal_unsigned(std::string_view text);

// One or more decimal integers separated by commas, with blanks allowed around
// each integer, comma and bracket, optionally inside one pair of parentheses
// or square brackets, with one trailing comma allowed. At most one length may
// be -1 (to be inferred); no other may be negative. Throws
// std::invalid_argument naming the text otherwise.
std::vector<std::int64_t> parse_shape_text(std::string_view text);

// The lengths of an array of `count` elements with the given shape: a -1
// becomes `count` divided by the product of the other lengths. Throws
// std::invalid_argument when the lengths do not hold exactly `count`
// elements (or their product overflows).
std::vector<std::size_t> resolve_shape(const std::vector<std::int64_t>& shape, std::size_t count);

// The number of elements of a shape; throws std::overflow_error when it does
// not fit a size_t.
std::size_t shape_product(const std::vector<std::size_t>& shape);

}  // namespace kel
