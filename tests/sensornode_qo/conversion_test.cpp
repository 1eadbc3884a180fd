// Integer texts and the arrays they become.
#include <gtest/gtest.h>

#include <optional>

#include "kel/qo/sensor_node.hpp"

namespace {

using kel::qo::array_of;
using kel::qo::DataInteger;
using kel::qo::parse_integer_list;

// Pieces are split on commas and trimmed of spaces and tabs. Empty pieces, leading or trailing
// included, are dropped, and a leading + is accepted.
TEST(IntegerList, PiecesAreTrimmedAndEmptyOnesSkipped) {
    struct Case {
        const char* text;
        std::vector<DataInteger> values;
    };
    // One past INT64_MAX is kept as an unsigned value rather than refused, and the range reaches
    // up to UINT64_MAX.
    for (const Case& c : std::vector<Case>{{"1,2,3", {1, 2, 3}},
                                           {" 1 , 2 ,\t3 ", {1, 2, 3}},
                                           {"1,,2,3,", {1, 2, 3}},
                                           {",-4,+5", {-4, 5}},
                                           {"", {}},
                                           {",,,", {}},
                                           {"-9223372036854775808", {INT64_MIN}},
                                           {"9223372036854775808", {DataInteger::of_unsigned(1ULL << 63)}},
                                           {" +18446744073709551615 ", {DataInteger::of_unsigned(UINT64_MAX)}}}) {
        EXPECT_EQ(parse_integer_list(c.text), c.values) << c.text;
    }
}

// A blank piece between commas is refused, unlike an empty one. So are decimals, hex, inner
// spaces, doubled signs, and values above UINT64_MAX or below INT64_MIN.
TEST(IntegerList, PieceThatIsNoIntegerIsRefused) {
    for (const char* text : {"1, ,2", "1.5", "0x10", "1 2", "--1", "+-1", "18446744073709551616", "-9223372036854775809", "a"})
        EXPECT_THROW(parse_integer_list(text), std::invalid_argument) << text;
}

// Each row: a value and element type, and the element's bytes (little-endian
// unless the type says otherwise), or none when the type does not hold it exactly.
TEST(ArrayOf, ValuesAreStoredExactlyOrRefusedNeverWrappedOrRounded) {
    struct Case {
        const char* dtype;
        DataInteger value;
        std::optional<std::string> bytes;
    };
    const auto b = [](std::initializer_list<unsigned char> l) { return std::string(l.begin(), l.end()); };
    const DataInteger two_63 = DataInteger::of_unsigned(1ULL << 63), max_u64 = DataInteger::of_unsigned(UINT64_MAX);
    // Worked limits: 2^24 = 16777216 fits float32 exactly, but 2^24+1 does not. 2^53+1 and
    // INT64_MAX are inexact in float64, while 2^63 is exact. float16 holds every integer up to
    // 2048, so 2049 is refused, and its largest value is 65504. bool takes only 0 and 1. Unsigned
    // types refuse -1, and i8 refuses 2^63.
    for (const Case& c : std::vector<Case>{
             {"|u1", 255, b({0xff})},
             {"|u1", 256, std::nullopt},
             {"<u2", -1, std::nullopt},
             {"|i1", -128, b({0x80})},
             {"|i1", 128, std::nullopt},
             {"<i4", 2147483648LL, std::nullopt},
             {"<i8", INT64_MIN, b({0, 0, 0, 0, 0, 0, 0, 0x80})},
             {"<u8", INT64_MAX, b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
             {"<u8", two_63, b({0, 0, 0, 0, 0, 0, 0, 0x80})},
             {">u8", max_u64, b({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
             {"<i8", two_63, std::nullopt},
             {"<f4", 16777216, b({0, 0, 0x80, 0x4b})},
             {"<f4", 16777217, std::nullopt},
             {"<f8", (1LL << 53) + 1, std::nullopt},
             {"<f8", INT64_MAX, std::nullopt},
             {"<f8", two_63, b({0, 0, 0, 0, 0, 0, 0xe0, 0x43})},
             {"<f8", max_u64, std::nullopt},
             {"<f2", 0, b({0, 0})},
             {"<f2", 1, b({0x00, 0x3c})},
             {">f2", -2, b({0xc0, 0x00})},
             {"<f2", 2048, b({0x00, 0x68})},
             {"<f2", 2049, std::nullopt},
             {"<f2", 65504, b({0xff, 0x7b})},
             {"<f2", -65504, b({0xff, 0xfb})},
             {"<f2", 65505, std::nullopt},
             {"<f2", 65536, std::nullopt},
             {"|b1", 0, b({0})},
             {"|b1", 1, b({1})},
             {"|b1", 2, std::nullopt},
             {"|b1", -1, std::nullopt}}) {
        SCOPED_TRACE(std::string(c.dtype) + " " + c.value.text());
        if (c.bytes) {
            kel::NdArray a = array_of({c.value}, c.dtype, {1});
            // The stored dtype is compared with the parsed type's own spelling, so a normalised
            // form of the given text passes.
            EXPECT_EQ(a.dtype(), kel::DType::parse(c.dtype).str());
            EXPECT_EQ(a.buffer().view(), *c.bytes);
        } else {
            // A value the type cannot hold exactly throws invalid_argument instead of being
            // wrapped or rounded.
            EXPECT_THROW(array_of({c.value}, c.dtype, {1}), std::invalid_argument);
        }
    }
}

// Two-byte bool, complex, 16-byte float, byte strings, an unknown kind and a 3-byte integer all
// throw; any exception type counts here.
TEST(ArrayOf, ElementTypeThatIsNoNumberIsRefused) {
    for (const char* dtype : {"<b2", "<c8", "<f16", "|S4", "<x2", "<u3"})
        EXPECT_ANY_THROW(array_of({1}, dtype, {1})) << dtype;
}

TEST(ArrayOf, ByteOrderFollowsTheElementType) {
    // Big-endian puts the high byte 0x01 of 0x0102 first; little-endian reverses each two-byte
    // element.
    kel::NdArray big = array_of({0x0102, 3}, ">i2", {2});
    EXPECT_EQ(big.buffer().view(), std::string("\x01\x02\x00\x03", 4));
    kel::NdArray little = array_of({0x0102, 3}, "<i2", {2});
    EXPECT_EQ(little.buffer().view(), std::string("\x02\x01\x03\x00", 4));
}

}  // namespace
