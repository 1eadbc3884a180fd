/*
 * Tests the kel binary codec on Value, in the CBOR form its test comments name. It checks that
 * every value kind round-trips and that arrays encode to exact bytes under tag 40. It also covers
 * integers beyond 64 bits, malformed frames, the item budget that bounds decoding cost, and
 * decode_entry, which takes one key of a record and must agree with a full decode. Most tests
 * encode and then decode with decode_copy. One test uses decode over a Buffer to show that decoded
 * arrays and bytes point into that frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kel/codec.hpp"
#include "kel/json.hpp"

using kel::Value;

namespace {

// Element i holds i*7 cut to 16 bits, so a 4x3 frame holds 0, 7, …, 77 and a 64x64 frame reaches
// 4095*7 = 28665, still below 65536, so its values stay distinct.
kel::NdArray u16_frame(std::size_t rows, std::size_t cols) {
    std::vector<std::uint16_t> v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i * 7);
    return kel::NdArray::from(v, {rows, cols});
}

// The caller sizes the bytes as the product of the shape times the item size, e.g. "<u2" of {2, 3}
// takes 12 bytes; fortran marks the data as column-major.
kel::NdArray raw_array(const std::string& dtype, std::vector<std::size_t> shape, std::string bytes, bool fortran = false) {
    return kel::NdArray(dtype, std::move(shape), kel::Buffer::copy_of(bytes), fortran);
}

struct RoundTrip {
    const char* name;
    Value value;
};

}  // namespace

// Each case is compared both by equality and by kind, so a value that comes back as a different
// kind still fails.
TEST(Codec, EveryValueKindSurvivesARoundTrip) {
    // Keys are out of alphabetical order and one value is null, so a sorted or null-dropping
    // decode would not compare equal.
    kel::Map nested{{"z", 1}, {"a", kel::Map{{"inner", kel::List{1, "two", 3.5}}}}, {"m", nullptr}};
    std::vector<RoundTrip> cases = {
        {"null", Value()},
        {"true", Value(true)},
        {"false", Value(false)},
        {"zero", Value(0)},
        {"int64 max", Value(std::numeric_limits<std::int64_t>::max())},
        {"int64 min", Value(std::numeric_limits<std::int64_t>::min())},
        {"minus one", Value(-1)},
        {"real", Value(3.25)},
        {"negative zero", Value(-0.0)},
        {"empty text", Value("")},
        {"utf8 text", Value("détecteur 検出器 🔬")},
        {"bytes with NULs", Value(kel::Bytes(std::string("a\0b\0\0c", 6)))},
        {"empty bytes", Value(kel::Bytes(std::string()))},
        {"empty list", Value(kel::List{})},
        {"empty map", Value(kel::Map{})},
        {"nested ordered map", Value(nested)},
        {"uint16 frame", Value(u16_frame(4, 3))},
        {"uint8", Value(raw_array("|u1", {3}, "\x01\x02\xff"))},
        {"int8", Value(raw_array("|i1", {2}, "\x80\x7f"))},
        {"big-endian float32", Value(raw_array(">f4", {2}, std::string("\x3f\x80\x00\x00\x40\x00\x00\x00", 8)))},
        {"little-endian float64", Value(kel::NdArray::from(std::vector<double>{1.5, -2.0}, {2}))},
        {"big-endian int32", Value(raw_array(">i4", {1}, std::string("\xff\xff\xff\xfe", 4)))},
        {"uint64", Value(kel::NdArray::from(std::vector<std::uint64_t>{1, 2, 3, 4}, {2, 2}))},
        {"float16", Value(raw_array("<f2", {1}, std::string("\x00\x3c", 2)))},
        {"column-major", Value(raw_array("<u2", {2, 3}, std::string(12, '\x05'), true))},
        {"empty array", Value(raw_array("<u4", {0, 5}, ""))},
        {"zero-dim array", Value(raw_array("<f8", {}, std::string(8, '\0')))},
        {"booleans", Value(raw_array("|b1", {2, 3}, std::string("\x01\x00\x00\x01\x01\x00", 6)))},
        {"column-major booleans", Value(raw_array("|b1", {2, 1}, std::string("\x00\x01", 2), true))},
        {"empty booleans", Value(raw_array("|b1", {0}, ""))},
        {"booleans beside other values",
         Value(kel::Map{{"mask", raw_array("|b1", {1}, "\x01")}, {"flags", kel::List{true, false}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoded buffer is a temporary that ends with this statement, so decode_copy is used;
        // decode would leave arrays and bytes pointing into that buffer, as a later test shows.
        Value back = kel::decode_copy(kel::encode(c.value).view());
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(back.kind(), c.value.kind());
    }
}

TEST(Codec, MapKeyOrderIsKept) {
    Value m;
    // Keys are inserted in an order that is not sorted, so a decoder that sorted them would fail
    // the comparison.
    for (const char* k : {"type", "scan_id", "b", "a", "scan_type"}) m[k] = k;
    Value back = kel::decode_copy(kel::encode(m).view());
    std::vector<std::string> keys;
    for (const auto& [k, v] : back.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "scan_id", "b", "a", "scan_type"}));
}

TEST(Codec, ArraysUseTypedArrayTagsInsideTag40) {
    // 40([[2], 69(h'0100 0200')]) : uint16 little-endian typed array of shape [2]
    std::string expected("\xd8\x28\x82\x81\x02\xd8\x45\x44\x01\x00\x02\x00", 12);
    // The whole row-major encoding is compared byte for byte, while only the first three bytes of
    // the column-major one are checked below.
    Value v(kel::NdArray::from(std::vector<std::uint16_t>{1, 2}, {2}));
    EXPECT_EQ(kel::encode(v).str(), expected);
    // column-major uses tag 1040 (0xd9 0x04 0x10)
    Value f(raw_array("<u2", {2}, std::string("\x01\x00\x02\x00", 4), true));
    EXPECT_EQ(kel::encode(f).str().substr(0, 3), std::string("\xd9\x04\x10", 3));
}

TEST(Codec, BooleanArraysAreHomogeneousArraysInsideTag40) {
    // 40([[2], 41([true, false])])
    std::string expected("\xd8\x28\x82\x81\x02\xd8\x29\x82\xf5\xf4", 10);
    Value v(raw_array("|b1", {2}, std::string("\x01\x00", 2)));
    EXPECT_EQ(kel::encode(v).str(), expected);
    // a homogeneous array of other items stays a list
    Value ints = kel::decode_copy(std::string("\xd8\x29\x83\xf5\x01\xf4", 6));
    // Tag 41 yields a boolean array only when every item is a boolean; with a number among them
    // the decoder returns an ordinary List.
    EXPECT_EQ(ints, Value(kel::List{true, 1, false}));
}

TEST(Codec, DecodedArraysAndBytesPointIntoTheFrame) {
    Value m;
    m["frame"] = u16_frame(64, 64);
    m["raw"] = kel::Bytes(std::string(100, 'x'));
    // The frame is copied into a Buffer so its address range is known and the decoded pointers can
    // be tested against it.
    kel::Buffer frame = kel::Buffer::copy_of(kel::encode(m).view());
    Value back = kel::decode(frame);
    const auto* begin = frame.data();
    const auto* end = begin + frame.size();
    const auto* arr = back.at("frame").as_array().data();
    const auto* raw = back.at("raw").as_bytes().buf.data();
    // Both pointers lie in [begin, end), so the 64x64 array and the 100 bytes were not copied out
    // of the frame.
    EXPECT_TRUE(arr >= begin && arr < end);
    EXPECT_TRUE(raw >= begin && raw < end);
}

TEST(Codec, TypedArrayOutsideTag40DecodesAsOneDimension) {
    // 70(h'00000001 00000002') : uint32 little-endian
    std::string bytes("\xd8\x46\x48\x01\x00\x00\x00\x02\x00\x00\x00", 11);
    // Without a tag-40 shape the length is the byte count over the item size: 8 bytes of "<u4"
    // give shape {2}.
    Value v = kel::decode_copy(bytes);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.as_array().dtype(), "<u4");
    EXPECT_EQ(v.as_array().shape(), std::vector<std::size_t>{2});
    EXPECT_EQ(v.as_array().int_at(1), 2);
}

TEST(Codec, IndefiniteLengthItemsDecode) {
    // {_ "a": [_ 1, 2], "t": (_ "ab", "c"), "b": (_ h'01', h'02')}
    std::string bytes("\xbf\x61\x61\x9f\x01\x02\xff\x61\x74\x7f\x62\x61\x62\x61\x63\xff\x61\x62\x5f\x41\x01\x41\x02\xff\xff", 25);
    // The chunks of an indefinite text or byte string are joined in order, "ab" then "c" giving
    // "abc".
    Value v = kel::decode_copy(bytes);
    EXPECT_EQ(v.at("a"), Value(kel::List{1, 2}));
    EXPECT_EQ(v.at("t"), Value("abc"));
    EXPECT_EQ(v.at("b"), Value(kel::Bytes(std::string("\x01\x02", 2))));
}

TEST(Codec, ValuesTheEncodingCannotCarryAreEncodeErrors) {
    for (const char* dtype : {"<c8", "|S4", "<u16"}) {
        SCOPED_TRACE(dtype);
        // Each array holds one zeroed element of the dtype's own item size from DType::parse, so
        // the dtype alone is what encode has to refuse.
        std::size_t size = kel::DType::parse(dtype).itemsize;
        Value v(raw_array(dtype, {1}, std::string(size, '\0')));
        EXPECT_THROW(kel::encode(v), kel::EncodeError);
    }
    // a boolean is stored as 0 or 1; another byte is refused, not turned into true
    EXPECT_THROW(kel::encode(Value(raw_array("|b1", {2}, std::string("\x01\x02", 2)))), kel::EncodeError);
}

// Each row: a CBOR frame sent, the value read back, its JSON form. What is
// read back encodes to the very bytes sent.
TEST(Codec, EveryIntegerTravelsExactly) {
    // two_63 and below_63 are eight-byte big-endian bodies for 2**63 and 2**63-1, and ones8 is
    // 2**64-1, matching the case names below.
    const std::string zeros8(8, '\0'), ones8(8, '\xff');
    const std::string two_63 = "\x80" + std::string(7, '\0'), below_63 = "\x7f" + std::string(7, '\xff');
    const Value max_u64(std::numeric_limits<std::uint64_t>::max());
    // A negative WideInt of magnitude m stands for -1-m: magnitude 2**63 gives -2**63-1, and
    // UINT64_MAX gives -2**64, as the JSON texts show.
    const Value big_u(kel::WideInt(false, 1ULL << 63));
    const Value big_neg(kel::WideInt(true, 1ULL << 63));
    // Bignums stay Tagged byte strings in the Value, yet the JSON writer prints them as numbers: a
    // 1 followed by eight zero bytes is 2**64, and under tag 3 it is -1-2**64.
    const Value bignum(kel::Tagged(2, kel::Bytes("\x01" + zeros8)));
    const Value neg_bignum(kel::Tagged(3, kel::Bytes("\x01" + zeros8)));
    struct Case {
        const char* name;
        std::string bytes;
        Value value;
        const char* json;
    };
    std::vector<Case> cases = {
        {"int64 max", "\x1b" + below_63, Value(INT64_MAX), "9223372036854775807"},
        {"int64 min", "\x3b" + below_63, Value(INT64_MIN), "-9223372036854775808"},
        {"2**63", "\x1b" + two_63, big_u, "9223372036854775808"},
        {"2**64-1", "\x1b" + ones8, max_u64, "18446744073709551615"},
        {"-2**63-1", "\x3b" + two_63, big_neg, "-9223372036854775809"},
        {"-2**64", "\x3b" + ones8, Value(kel::WideInt(true, UINT64_MAX)), "-18446744073709551616"},
        {"tag-2 bignum 2**64", "\xc2\x49\x01" + zeros8, bignum, "18446744073709551616"},
        {"tag-3 bignum -2**64-1", "\xc3\x49\x01" + zeros8, neg_bignum, "-18446744073709551617"},
        {"tag-2 bignum of no bytes", std::string("\xc2\x40", 2), Value(kel::Tagged(2, kel::Bytes(""))), "0"},
        {"in a record and a list",
         "\xa2\x61u\x1b" + ones8 + "\x61l\x84\x1b" + two_63 + "\x3b" + two_63 + "\xc2\x49\x01" + zeros8 + "\x01",
         Value(kel::Map{{"u", max_u64}, {"l", kel::List{big_u, big_neg, bignum, 1}}}),
         "{\"u\": 18446744073709551615, \"l\": [9223372036854775808, -9223372036854775809, 18446744073709551616, 1]}"},
        {"uint64 array", "\xd8\x28\x82\x81\x02\xd8\x47\x50" + std::string(7, '\0') + "\x80" + ones8,
         Value(kel::NdArray::from(std::vector<std::uint64_t>{1ULL << 63, UINT64_MAX}, {2})),
         "[9223372036854775808, 18446744073709551615]"},
    };
    // Each frame is checked four ways: decoded value, byte-exact re-encoding, JSON text, and
    // decode_entry pulling it out as the value of key "k" in a one-entry map.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value back = kel::decode_copy(c.bytes);
        EXPECT_EQ(back, c.value) << kel::repr(back);
        EXPECT_EQ(kel::encode_string(back), c.bytes);
        EXPECT_EQ(kel::dumps_json(back), c.json);
        EXPECT_EQ(kel::decode_entry(kel::Buffer::copy_of("\xa1\x61k" + c.bytes), "k"), std::optional<Value>(c.value));
    }
}

TEST(Codec, MalformedFramesAreDecodeErrors) {
    // The added byte is the innermost list's one element, so only the nesting depth is at fault.
    std::string deep(200, '\x81');  // 200 nested one-element lists
    deep += '\x00';
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty frame", ""},
        {"plain text frame", "detector_scan_stop_ok"},
        {"JSON frame", "{\"type\": \"x\"}"},
        {"truncated map", std::string("\xa2\x61\x61\x01", 4)},
        {"truncated uint", std::string("\x1a\x00\x01", 3)},
        {"byte string longer than the frame", std::string("\x5a\xff\xff\xff\xff\x00", 6)},
        {"text longer than the frame", std::string("\x7b\x00\x00\x00\x10\x00\x00\x00\x00\x61", 10)},
        {"huge list count", std::string("\x9b\x10\x00\x00\x00\x00\x00\x00\x00\x01", 10)},
        {"huge map count", std::string("\xbb\x10\x00\x00\x00\x00\x00\x00\x00\x61\x61\x01", 12)},
        {"huge boolean array count", std::string("\xd8\x29\x9b\x10\x00\x00\x00\x00\x00\x00\x00\xf5", 12)},
        {"trailing bytes", std::string("\x01\x02", 2)},
        {"reserved additional info", std::string("\x1c", 1)},
        {"unexpected break", std::string("\xff", 1)},
        {"non-text map key", std::string("\xa1\x01\x02", 3)},
        {"nests too deep", deep},
        {"typed array around a text", std::string("\xd8\x45\x61\x61", 4)},
        {"typed array of odd length", std::string("\xd8\x45\x43\x01\x02\x03", 6)},
        {"typed array of odd length in a list in a list", std::string("\x81\x81\xd8\x45\x43\x01\x02\x03", 8)},
        {"shape that does not match the bytes", std::string("\xd8\x28\x82\x81\x03\xd8\x45\x44\x01\x00\x02\x00", 12)},
        {"tag 40 around a number", std::string("\xd8\x28\x01", 3)},
        {"tag 40 with a negative dimension", std::string("\xd8\x28\x82\x81\x20\xd8\x45\x40", 8)},
        {"reserved typed array tag", std::string("\xd8\x4c\x41\x01", 4)},
        {"tag without content", std::string("\xd8\x28", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_entry must reject every frame decode_copy rejects, even when the requested key is
        // absent or lies outside the bad part.
        EXPECT_THROW(kel::decode_copy(c.bytes), kel::DecodeError);
        // taking one entry checks the whole frame as decoding does, also where
        // the fault lies outside the entry taken or inside it
        EXPECT_THROW(kel::decode_entry(kel::Buffer::copy_of(c.bytes), "scan_type"), kel::DecodeError);
        // The literals are split after each escape because "d" and "a" are hex digits that would
        // otherwise be read into the \x escape.
        for (const char* key : {"\x64" "data", "\x69" "scan_type"}) {
            // The bad bytes become the value of the second entry, after a valid "type" entry,
            // keyed either "data" or "scan_type".
            std::string nested = "\xa2\x64type\x61x" + std::string(key) + c.bytes;
            EXPECT_THROW(kel::decode_copy(nested), kel::DecodeError) << key;
            EXPECT_THROW(kel::decode_entry(kel::Buffer::copy_of(nested), "scan_type"), kel::DecodeError) << key;
            // the same record self-described, as the detector sends it
            const std::string described = "\xd9\xd9\xf7" + nested;
            EXPECT_THROW(kel::decode_entry(kel::Buffer::copy_of(described), "scan_type"), kel::DecodeError) << key;
        }
    }
}

TEST(Codec, OneEntryOfARecordIsTakenAsDecodingGivesIt) {
    Value record = kel::Map{{"type", "detector_scan_collect"}, {"scan_type", "step"}, {"index", 3}};
    record["data"] = u16_frame(2, 3);
    Value listed = kel::Map{{"data", u16_frame(1, 2)}, {"scan_type", kel::List{"a", kel::List{1, 2}, kel::Map{{"k", 1}}}}};
    Value array_entry = kel::Map{{"scan_type", u16_frame(2, 2)}, {"blob", kel::Bytes(std::string("\0\xff", 2))}};
    Value nested_only = kel::Map{{"inner", kel::Map{{"scan_type", "step"}}}};
    struct Case {
        const char* name;
        Value value;
    };
    std::vector<Case> cases = {{"text entry", record},
                               {"list entry holding a list and a map", listed},
                               {"array entry", array_entry},
                               {"no such key", kel::Map{{"type", "x"}}},
                               {"only in a nested map", nested_only},
                               {"not a map", kel::List{kel::Map{{"scan_type", "step"}}}},
                               {"a bare text", Value("scan_type")}};
    // decode_entry returns nothing when the top level is not a map or the key appears only in a
    // nested map; otherwise it returns what a full decode holds under the key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // as encoded, and self-described (the detector's mark around the record)
        for (const std::string& bytes : {kel::encode_string(c.value), "\xd9\xd9\xf7" + kel::encode_string(c.value)}) {
            std::optional<Value> entry = kel::decode_entry(kel::Buffer::copy_of(bytes), "scan_type");
            ASSERT_EQ(entry.has_value(), c.value.contains("scan_type"));
            if (entry) {
                EXPECT_EQ(*entry, c.value.at("scan_type"));
            }
        }
    }
    // a repeated key: the last value, as decoding keeps it
    std::string twice("\xa2\x69scan_type\x61" "a\x69scan_type\x61" "b");
    // With the key given twice, decode_entry matches decode, which keeps the later value "b".
    EXPECT_EQ(kel::decode_entry(kel::Buffer::copy_of(twice), "scan_type"), kel::decode_copy(twice).at("scan_type"));
    EXPECT_EQ(kel::decode_entry(kel::Buffer::copy_of("\xd9\xd9\xf7" + twice), "scan_type"), Value("b"));
    // a record inside a tag (self-described CBOR) is a map all the same
    std::string described = "\xd9\xd9\xf7" + kel::encode_string(record);
    EXPECT_EQ(kel::decode_entry(kel::Buffer::copy_of(described), "scan_type"), Value("step"));
    // the same item budget as decoding
    kel::Buffer frame = kel::Buffer::copy_of(kel::encode(record).view());
    // The record has four keys, so even counting the data array as one item it costs at least 1 +
    // 2*4 = 9 items, beyond the budget of 5.
    EXPECT_THROW(kel::decode_entry(frame, "scan_type", {.max_items = 5}), kel::DecodeError);
}

TEST(Codec, WhatOneFrameMayCostIsBounded) {
    kel::Value flat(kel::List(10, Value(1)));  // 11 items: the list and its ten numbers
    kel::Buffer frame = kel::Buffer::copy_of(kel::encode(flat).view());
    EXPECT_EQ(kel::decode(frame, {.max_items = 11}), flat);
    EXPECT_THROW(kel::decode(frame, {.max_items = 10}), kel::DecodeError);

    kel::Value keyed;  // keys count too: 1 + 2 * 3 items
    for (const char* k : {"a", "b", "c"}) keyed[k] = 0;
    kel::Buffer map_frame = kel::Buffer::copy_of(kel::encode(keyed).view());
    EXPECT_EQ(kel::decode(map_frame, {.max_items = 7}), keyed);
    EXPECT_THROW(kel::decode(map_frame, {.max_items = 6}), kel::DecodeError);

    // the elements of a boolean array cost a byte each, not an item
    Value mask(raw_array("|b1", {1000}, std::string(1000, '\x01')));
    EXPECT_EQ(kel::decode(kel::Buffer::copy_of(kel::encode(mask).view()), {.max_items = 20}), mask);

    // the process-wide default: one item beyond it is refused, before any of it is built
    std::string over("\x9a", 1);
    // n elements plus the list itself come to the default limit plus two items.
    std::uint32_t n = kel::kDefaultDecodeMaxItems + 1;
    for (int shift = 24; shift >= 0; shift -= 8) over += static_cast<char>((n >> shift) & 0xff);
    over += std::string(n, '\x00');
    try {
        kel::decode_copy(over);
        ADD_FAILURE() << "no error";
    } catch (const kel::DecodeError& e) {
        // The message names KEL_DECODE_MAX_ITEMS, the setting that changes this default.
        EXPECT_NE(std::string(e.what()).find("KEL_DECODE_MAX_ITEMS"), std::string::npos) << e.what();
    }
    std::string at_limit("\x9a", 1);
    // n = limit - 1 elements plus the list make exactly the limit, which is still accepted.
    n = kel::kDefaultDecodeMaxItems - 1;
    for (int shift = 24; shift >= 0; shift -= 8) at_limit += static_cast<char>((n >> shift) & 0xff);
    at_limit += std::string(n, '\x00');
    EXPECT_EQ(kel::decode_copy(at_limit).size(), n);
}

TEST(Codec, ARecordOfManyKeysDecodesWhole) {
    kel::Map wide;
    // Keys key0 to key99999 are inserted in order, so key5 sits at index 5 and set on it replaces
    // the value while the size stays 100000.
    for (int i = 0; i < 100000; ++i) wide.set("key" + std::to_string(i), i);
    wide.set("key5", "again");  // storing under a present key keeps its place
    Value back = kel::decode_copy(kel::encode(Value(wide)).view());
    const kel::Map& m = back.as_map();
    ASSERT_EQ(m.size(), 100000u);
    // The replaced entry is still at index 5 after decoding, so its position is kept across the
    // round trip.
    EXPECT_EQ(m.entries()[5], (kel::Map::Entry{"key5", Value("again")}));
    EXPECT_EQ(m.entries()[99999].first, "key99999");
    EXPECT_EQ(m.at("key77777"), Value(77777));
    EXPECT_EQ(back, Value(wide));
}
