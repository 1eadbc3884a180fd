// Shape texts and the shapes they give an array.
#include <gtest/gtest.h>

#include <stdexcept>

#include "kel/shape_text.hpp"

namespace {

using kel::parse_shape_text;
using kel::resolve_shape;

// Parentheses, brackets or none at all, a trailing comma, spaces and tabs, a leading + and a
// single -1 all read to the same list of lengths.
TEST(ShapeText, WrittenFormsReadAlike) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> lengths;
    };
    for (const Case& c : std::vector<Case>{{"(2, 3)", {2, 3}},
                                           {"[2,3]", {2, 3}},
                                           {"2,3", {2, 3}},
                                           {"(6,)", {6}},
                                           {"6", {6}},
                                           {"6,", {6}},
                                           {" ( 2 ,\t3 , ) ", {2, 3}},
                                           {"(-1, 2)", {-1, 2}},
                                           {"[0]", {0}},
                                           {"(+4)", {4}}}) {
        EXPECT_EQ(parse_shape_text(c.text), c.lengths) << c.text;
    }
}

// Refused texts include empty ones, mismatched or nested brackets, doubled or leading commas,
// decimals, more than one -1, negatives other than -1, numbers separated only by a space, and
// numbers beyond the 64-bit range.
TEST(ShapeText, MalformedTextsAreRefused) {
    for (const char* text : {"", "()", "[]", "(2, 3]", "(2, 3", "2, 3)", "((2))", "2,,3", "(,2)", "2,3,,", "2.0",
                             "a", "(-1, -1)", "(-2, 3)", "2 3", "+-1", "99999999999999999999"})
        EXPECT_THROW(parse_shape_text(text), std::invalid_argument) << text;
}

// A -1 takes the length that makes the product equal the value count: {-1, 2} with 6 values gives
// 6 / 2 = 3.
TEST(ShapeText, ResolvingChecksTheValueCount) {
    EXPECT_EQ(resolve_shape({2, 3}, 6), (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(resolve_shape({-1, 2}, 6), (std::vector<std::size_t>{3, 2}));
    EXPECT_EQ(resolve_shape({2, -1, 1}, 6), (std::vector<std::size_t>{2, 3, 1}));
    EXPECT_THROW(resolve_shape({2, 3}, 5), std::invalid_argument);
    // 6 is not a multiple of 4, so no length fits the -1.
    EXPECT_THROW(resolve_shape({-1, 4}, 6), std::invalid_argument);
    // A zero length leaves the -1 with nothing it can be worked out from.
    EXPECT_THROW(resolve_shape({-1, 0}, 6), std::invalid_argument);
    // Lengths whose product overflows are refused.
    EXPECT_THROW(resolve_shape({INT64_MAX, INT64_MAX, 4}, 6), std::invalid_argument);
}

}  // namespace
