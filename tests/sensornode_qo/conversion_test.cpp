// Integer texts and the arrays they become.
#include <gtest/gtest.h>

#include "kel/qo/sensor_node.hpp"

namespace {

using kel::qo::array_of;
using kel::qo::parse_integer_list;

TEST(IntegerList, PiecesAreTrimmedAndEmptyOnesSkipped) {
    struct Case {
        const char* text;
        std::vector<std::int64_t> values;
    };
    for (const Case& c : std::vector<Case>{{"1,2,3", {1, 2, 3}},
                                           {" 1 , 2 ,\t3 ", {1, 2, 3}},
                                           {"1,,2,3,", {1, 2, 3}},
                                           {",-4,+5", {-4, 5}},
                                           {"", {}},
                                           {",,,", {}},
                                           {"-9223372036854775808", {INT64_MIN}}}) {
        EXPECT_EQ(parse_integer_list(c.text), c.values) << c.text;
    }
}

TEST(IntegerList, PieceThatIsNoIntegerIsRefused) {
    for (const char* text : {"1, ,2", "1.5", "0x10", "1 2", "--1", "+-1", "9223372036854775808", "a"})
        EXPECT_THROW(parse_integer_list(text), std::invalid_argument) << text;
}

TEST(ArrayOf, ValuesOutsideTheElementTypeAreRefusedNotWrapped) {
    struct Case {
        const char* dtype;
        std::int64_t value;
        bool fits;
    };
    for (const Case& c : std::vector<Case>{{"|u1", 255, true},
                                           {"|u1", 256, false},
                                           {"<u2", -1, false},
                                           {"|i1", -128, true},
                                           {"|i1", 128, false},
                                           {"<i4", 2147483648LL, false},
                                           {"<u8", INT64_MAX, true},
                                           {"<f4", 16777216, true},
                                           {"<f4", 16777217, false},
                                           {"<f8", (1LL << 53) + 1, false},
                                           {"<f8", INT64_MAX, false}}) {
        SCOPED_TRACE(std::string(c.dtype) + " " + std::to_string(c.value));
        if (c.fits) {
            kel::NdArray a = array_of({c.value}, c.dtype, {1});
            EXPECT_EQ(a.real_at(0), static_cast<double>(c.value));
        } else {
            EXPECT_THROW(array_of({c.value}, c.dtype, {1}), std::invalid_argument);
        }
    }
}

TEST(ArrayOf, ElementTypeThatIsNoNumberIsRefused) {
    for (const char* dtype : {"|b1", "<c8", "|S4", "<x2", "<u3"})
        EXPECT_ANY_THROW(array_of({1}, dtype, {1})) << dtype;
}

TEST(ArrayOf, ByteOrderFollowsTheElementType) {
    kel::NdArray big = array_of({0x0102, 3}, ">i2", {2});
    EXPECT_EQ(big.buffer().view(), std::string("\x01\x02\x00\x03", 4));
    kel::NdArray little = array_of({0x0102, 3}, "<i2", {2});
    EXPECT_EQ(little.buffer().view(), std::string("\x02\x01\x03\x00", 4));
}

}  // namespace
