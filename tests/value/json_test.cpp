#include <gtest/gtest.h>

#include <cmath>

#include "kel/json.hpp"

using kel::Value;

TEST(Json, WriterUsesSpacedSeparatorsAndAsciiEscapes) {
    Value m;
    m["tag"] = "daq";
    m["n"] = 3;
    m["x"] = 1.0;
    m["list"] = kel::List{1, "é", nullptr, true};
    m["emoji"] = "🔬";
    m["ctl"] = std::string("a\"b\\c\n\x01", 7);
    EXPECT_EQ(kel::dumps_json(m),
              "{\"tag\": \"daq\", \"n\": 3, \"x\": 1.0, \"list\": [1, \"\\u00e9\", null, true], "
              "\"emoji\": \"\\ud83d\\udd2c\", \"ctl\": \"a\\\"b\\\\c\\n\\u0001\"}");
}

TEST(Json, RealsAreWrittenInShortestRoundTripForm) {
    struct Case {
        double d;
        const char* text;
    };
    // 1e16 switches to exponent form while the 15-digit 123456789012345.0 stays fixed; exponents
    // carry a sign and at least two digits, as in 1e-05.
    for (auto c : std::vector<Case>{{1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-5, "1e-05"}, {1.5e20, "1.5e+20"},
                                    {1e16, "1e+16"}, {123456789012345.0, "123456789012345.0"}, {0.0001, "0.0001"},
                                    {NAN, "NaN"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}}) {
        EXPECT_EQ(kel::format_real(c.d), c.text);
    }
}

TEST(Json, ParsingKeepsKeyOrderAndIntegerKinds) {
    Value v = kel::loads_json(R"({"z": 1, "a": 2.0, "m": {"y": [1, 2.5, "t"]}})");
    std::vector<std::string> keys;
    for (const auto& [k, e] : v.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    EXPECT_TRUE(v.at("z").is_int());
    EXPECT_TRUE(v.at("a").is_real());
    EXPECT_EQ(kel::dumps_json(v), R"({"z": 1, "a": 2.0, "m": {"y": [1, 2.5, "t"]}})");
    EXPECT_THROW(kel::loads_json("{bad"), kel::DecodeError);
    // UINT64_MAX is parsed as an integer without loss, and to_json writes it back in full.
    EXPECT_EQ(kel::loads_json("[18446744073709551615]"), Value(kel::List{Value(UINT64_MAX)}));
    EXPECT_EQ(kel::to_json(Value(UINT64_MAX)).dump(), "18446744073709551615");
    EXPECT_EQ(kel::loads_json("9223372036854775807"), Value(INT64_MAX));
}

TEST(Json, ArraysBecomeNestedLists) {
    Value a(kel::NdArray::from(std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}));
    // Shape {2, 3} splits the six elements row by row into two lists of three.
    EXPECT_EQ(kel::dumps_json(a), "[[1, 2, 3], [4, 5, 6]]");
    EXPECT_THROW(kel::dumps_json(Value(kel::Bytes(std::string("x")))), kel::EncodeError);
}
