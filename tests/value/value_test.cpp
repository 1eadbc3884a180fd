/*
 * Checks the core rules of kel::Value: values of different kinds never compare equal or share a
 * slot in a hash map, and checked access names the key it missed. Maps keep the order of first
 * insertion, yet compare and hash without regard to that order. A kel::Map of a thousand keys must
 * keep its order and lookups through overwrites, erasures, a copy and shrinking. The remaining
 * tests cover the wide-integer kind for unsigned values above the int64 range, and NdArray's
 * checks that dtype and shape fit the bytes it is given.
 */
#include <gtest/gtest.h>

#include <unordered_map>

#include "kel/value.hpp"

using kel::Value;

// The integer 1, the text "1" and the real 1.0 stay distinct keys, so the hash map ends up with
// three entries.
TEST(Value, EqualityAndHashingFollowTheExactKind) {
    EXPECT_NE(Value(1), Value("1"));
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(), Value(0));
    std::unordered_map<Value, std::string> scans;
    scans[Value(1)] = "int";
    scans[Value("1")] = "text";
    scans[Value(1.0)] = "real";
    EXPECT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans[Value(1)], "int");
    EXPECT_EQ(scans[Value("1")], "text");
}

TEST(Value, MapsKeepInsertionOrderAndPlaceOnOverwrite) {
    Value m;
    // Overwriting "b" changes its value but not its place before "a".
    m["b"] = 1;
    m["a"] = 2;
    m["b"] = 3;
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(m.at("b"), Value(3));
}

// The expected order is kept in `keys` alongside the map, and both the map and its copy must match
// it after the overwrite, the erasure and the late insert.
TEST(Value, LargeMapsKeepOrderThroughOverwritesAndErasures) {
    kel::Map m;
    std::vector<std::string> keys;
    for (int i = 0; i < 1000; ++i) {
        keys.push_back("k" + std::to_string(i));
        m.set(keys.back(), i);
    }
    m.set("k3", "three");
    EXPECT_TRUE(m.erase("k10"));
    // Erasing a key that is already gone returns false.
    EXPECT_FALSE(m.erase("k10"));
    keys.erase(keys.begin() + 10);
    m["k1000"] = 1000;  // an insert after an erasure
    keys.push_back("k1000");
    kel::Map copy = m;
    for (const kel::Map* map : {&m, &copy}) {
        std::vector<std::string> order;
        for (const auto& [k, v] : *map) order.push_back(k);
        EXPECT_EQ(order, keys);
        EXPECT_EQ(map->get("k3"), Value("three"));
        EXPECT_EQ(map->get("k999"), Value(999));
        EXPECT_EQ(map->get("k1000"), Value(1000));
        EXPECT_FALSE(map->contains("k10"));
    }
    while (m.size() > 2) m.erase(m.begin()->first);  // shrinks back below the indexed size
    EXPECT_EQ(m.get("k1000"), Value(1000));
    EXPECT_EQ(m.get("k999"), Value(999));
}

TEST(Value, MapsCompareAndHashWithoutRegardToOrder) {
    Value a, b;
    a["x"] = 1;
    a["y"] = 2;
    b["y"] = 2;
    b["x"] = 1;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
}

TEST(Value, CheckedAccessNamesTheMissingKey) {
    Value m;
    m["type"] = "x";
    try {
        (void)m.at("scan_type");
        FAIL() << "expected KeyError";
    } catch (const kel::KeyError& e) {
        EXPECT_NE(std::string(e.what()).find("scan_type"), std::string::npos);
    }
    EXPECT_TRUE(m.get("scan_type").is_null());
    EXPECT_THROW(Value(3).as_text(), kel::TypeError);
    EXPECT_THROW(Value("x").at("k"), kel::TypeError);
    EXPECT_TRUE(Value("x").get("k").is_null());
}

TEST(Value, UnsignedBeyondInt64IsAWideIntegerAndNothingElseIs) {
    // 2^63 is one past the int64 maximum, so it becomes a WideInt, while an unsigned long of 5
    // stays a plain int.
    const Value two_63(static_cast<unsigned long long>(1) << 63);
    ASSERT_TRUE(two_63.is_wide_int());
    EXPECT_EQ(two_63.as_wide_int().as_uint64(), std::uint64_t{1} << 63);
    EXPECT_FALSE(two_63.is_number());  // as_real would round most of them
    EXPECT_THROW(two_63.as_int(), kel::TypeError);
    EXPECT_EQ(Value(static_cast<unsigned long>(5)), Value(5));
    EXPECT_TRUE(Value(static_cast<unsigned long>(5)).is_int());
    EXPECT_THROW(kel::WideInt(false, 5), kel::TypeError);  // within int64: never wide
    // A WideInt built with true refuses as_uint64, and it differs from the unsigned 2^63 of the
    // same magnitude.
    EXPECT_THROW(kel::WideInt(true, std::uint64_t{1} << 63).as_uint64(), kel::TypeError);
    EXPECT_NE(two_63, Value(kel::WideInt(true, std::uint64_t{1} << 63)));
    EXPECT_EQ(kel::repr(Value(UINT64_MAX)), "18446744073709551615");
}

TEST(NdArray, ShapeMustMatchTheBytes) {
    // "<u2" with shape {3} needs six bytes but gets four; "<x2" has a kind letter that is refused.
    EXPECT_THROW(kel::NdArray("<u2", {3}, kel::Buffer::copy_of("abcd")), kel::TypeError);
    EXPECT_THROW(kel::NdArray("<x2", {2}, kel::Buffer::copy_of("abcd")), kel::TypeError);
    kel::NdArray ok(">u2", {2}, kel::Buffer::copy_of(std::string("\x01\x02\x00\x03", 4)));
    // ">u2" reads the high byte first: 01 02 gives 0x0102 and 00 03 gives 3.
    EXPECT_EQ(ok.int_at(0), 0x0102);
    EXPECT_EQ(ok.int_at(1), 3);
    // A one-byte dtype is reported with "|" in place of the byte-order mark it was given.
    EXPECT_EQ(kel::NdArray(">u1", {1}, kel::Buffer::copy_of("a")).dtype(), "|u1");
}
