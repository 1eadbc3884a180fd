/*
 * Unit tests of decode_frame, the Eiger node's frame decoder, on CBOR that kel::encode writes from
 * Value trees holding Tagged items. Typed array tags become NdArrays that view the frame's bytes,
 * with the tag's element type. Unknown tags stay Tagged, the self-describe wrapper is dropped, and
 * tag 40 or 1040 shapes its contents. The compression tag 56500 is resolved from the innermost
 * item outward. Malformed items fail the whole frame. The last test covers reset_arrays_to_zero
 * and encode_mirror, which build the mirror copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/stream_decode.hpp"

using kel::Bytes;
using kel::List;
using kel::Map;
using kel::Tagged;
using kel::Value;

namespace {

// The detector's frames are CBOR; kel::encode writes tagged items as their tags.
Value decoded(const Value& frame) { return kel::eiger::decode_frame(kel::encode(frame).share()); }

// Each int is cut to one char, so values up to 255 give those byte values.
Value bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return Value(Bytes(s));
}

// Returns the exception text, or "(decoded)" when decoding succeeds, so a test can tell no failure
// apart from any message.
std::string error_of(const Value& frame) {
    try {
        decoded(frame);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(decoded)";
}

}  // namespace

TEST(EigerTags, TypedArraysViewTheirBytesWithTheTagsElementType) {
    struct Case {
        std::uint64_t tag;
        Value content;
        std::string dtype;
        std::vector<double> values;
    };
    // Worked values: tag 65 reads 1,2 big-endian as 1·256+2=258; tag 69 reads it little-endian as
    // 2·256+1=513; FE FF FF FF as little-endian i4 is -2; 3F 80 00 00 as big-endian f4 is 1.0; an
    // empty string gives no elements.
    const Case cases[] = {
        {65, bytes({1, 2, 3, 4}), ">u2", {258, 772}},
        {69, bytes({1, 2, 3, 4}), "<u2", {513, 1027}},
        {64, bytes({1, 255}), "|u1", {1, 255}},
        {68, bytes({1, 255}), "|u1", {1, 255}},
        {72, bytes({255}), "|i1", {-1}},
        {78, bytes({0xFE, 0xFF, 0xFF, 0xFF}), "<i4", {-2}},
        {81, bytes({0x3F, 0x80, 0, 0}), ">f4", {1.0}},
        {70, bytes({}), "<u4", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        Value v = decoded(Tagged(c.tag, c.content));
        ASSERT_TRUE(v.is_array());
        EXPECT_EQ(v.as_array().dtype(), c.dtype);
        EXPECT_EQ(v.as_array().to_vector<double>(), c.values);
    }
    // The view shares the frame's bytes: no copy.
    kel::Buffer frame = kel::encode(Tagged(69, bytes({1, 2, 3, 4}))).share();
    Value v = kel::eiger::decode_frame(frame);
    // The byte string's content is the last four bytes of the encoded item, and the array's data
    // pointer must land exactly there.
    EXPECT_EQ(v.as_array().data(), frame.data() + frame.size() - 4);
    // Sixteen-byte floats are arrays of 16-byte elements over the received bytes.
    EXPECT_EQ(decoded(Tagged(87, Value(Bytes(std::string(32, '\0'))))).as_array().shape(), std::vector<std::size_t>{2});
}

// Tags 76, 0, 1 and 1234 are kept with their content. Tag 69 nested inside 1234 is still resolved
// to an array.
TEST(EigerTags, TagsOutsideTheTableStayTaggedItems) {
    // 76 and a date (tag 0) keep their tag and decoded content; decoding goes on.
    Value frame = Map{{"reserved", Tagged(76, bytes({1, 2}))},
                      {"date", Tagged(0, "2024-03-05T14:07:09Z")},
                      {"epoch", Tagged(1, 1700000000)},
                      {"inner", Tagged(1234, Tagged(69, bytes({1, 0})))},
                      {"n", 1}};
    Value v = decoded(frame);
    EXPECT_EQ(v.at("reserved"), Value(Tagged(76, bytes({1, 2}))));
    EXPECT_EQ(v.at("date"), Value(Tagged(0, "2024-03-05T14:07:09Z")));
    EXPECT_EQ(v.at("epoch"), Value(Tagged(1, 1700000000)));
    ASSERT_TRUE(v.at("inner").is_tagged());
    EXPECT_EQ(v.at("inner").as_tagged().content().as_array().dtype(), "<u2");
    EXPECT_EQ(v.at("n"), Value(1));
}

// Only the outer 55799 is removed; the tag 64 inside it is still resolved.
TEST(EigerTags, TheSelfDescribeWrapperIsDropped) {
    Value v = decoded(Tagged(55799, Map{{"type", "image"}, {"data", Tagged(64, bytes({7}))}}));
    ASSERT_TRUE(v.is_map());
    EXPECT_EQ(v.at("type"), Value("image"));
    EXPECT_EQ(v.at("data").as_array().int_at(0), 7);
}

// Tag 40 holds [shape, contents]. Six |u1 bytes under shape 2×3 give a row-major array, and tag
// 1040 gives the same bytes with the column-major flag set.
TEST(EigerTags, MultiDimensionalArraysShapeTheirContentsWithoutReordering) {
    Value six = Tagged(64, bytes({0, 1, 2, 3, 4, 5}));
    Value rows = decoded(Tagged(40, List{List{2, 3}, six}));
    EXPECT_EQ(rows.as_array().shape(), (std::vector<std::size_t>{2, 3}));
    EXPECT_FALSE(rows.as_array().column_major());
    Value cols = decoded(Tagged(1040, List{List{2, 3}, six}));
    EXPECT_TRUE(cols.as_array().column_major());
    EXPECT_EQ(cols.as_array().buffer(), rows.as_array().buffer());  // same bytes, order kept by the flag

    // A plain list with mixed element kinds cannot be typed, so it becomes a generic array shaped
    // 2×2.
    Value generic = decoded(Tagged(40, List{List{2, 2}, List{1, "two", nullptr, 4.5}}));
    ASSERT_TRUE(generic.is_generic_array());
    EXPECT_EQ(generic.as_generic_array().shape(), (std::vector<std::size_t>{2, 2}));
    EXPECT_EQ(generic.as_generic_array().elements(), (List{1, "two", nullptr, 4.5}));
}

// Every case must raise some error. Its text is compared only where `text` is given.
TEST(EigerTags, MalformedTagsFailTheWholeFrame) {
    struct Case {
        const char* name;
        Value frame;
        std::optional<std::string> text;
    };
    // Among the cases: three bytes are not a whole number of two-byte elements, shape 4 has only
    // three items, tag 40 lacks its contents, and the compression list lacks its bytes.
    const Case cases[] = {
        {"text under 64", Map{{"a", Tagged(64, "abc")}}, "expected byte string in typed array"},
        {"three bytes under 65", Tagged(65, bytes({1, 2, 3})), std::nullopt},
        {"bytes as contents", Tagged(40, List{List{2}, bytes({1, 2})}), "expected array or typed array"},
        {"shape too large", Tagged(40, List{List{4}, List{1, 2, 3}}), std::nullopt},
        {"one item", Tagged(40, List{List{1}}), std::nullopt},
        {"compression of two items", Tagged(56500, List{"bslz4", 2}), std::nullopt},
        {"unknown algorithm", Tagged(56500, List{"zstd", 2, bytes({})}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = error_of(c.frame);
        EXPECT_NE(got, "(decoded)");
        if (c.text) {
            EXPECT_EQ(got, *c.text);
        }
    }
}

TEST(EigerTags, CompressedImagesResolveFromTheInsideOut) {
    // There are 1081 pixels (2162 bytes), equal to 23×47, so the compressed block fills the 23×47
    // shape exactly; every fifth pixel is 65535 and the others are i mod 7.
    std::vector<std::uint16_t> pixels(2162 / 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i % 5 == 0 ? 65535 : i % 7);
    const std::string raw(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 2);
    for (const char* algorithm : {"bslz4", "lz4"}) {
        SCOPED_TRACE(algorithm);
        // The block is [algorithm, element size 2, compressed bytes]. It is decompressed first,
        // then typed as <u2 by tag 69, then shaped by tag 40.
        Value block = Tagged(56500, List{algorithm, 2, Value(Bytes(kel::compress(raw, algorithm, 2)))});
        Value image = decoded(Tagged(55799, Map{{"data", Map{{"threshold_1", Tagged(40, List{List{23, 47}, Tagged(69, block)})}}}}));
        const kel::NdArray& a = image.at("data").at("threshold_1").as_array();
        EXPECT_EQ(a.dtype(), "<u2");
        EXPECT_EQ(a.shape(), (std::vector<std::size_t>{23, 47}));
        EXPECT_EQ(a.buffer().view(), raw);
    }
    // A damaged block fails with the decompressor's own error.
    std::string damaged = kel::compress(raw, "bslz4", 2);
    // One byte is changed and the last three bytes are dropped, so decompression must fail with
    // DecompressError rather than a decode error.
    damaged[20] = static_cast<char>(damaged[20] ^ 0x5A);
    damaged.resize(damaged.size() - 3);
    EXPECT_THROW(decoded(Tagged(69, Tagged(56500, List{"bslz4", 2, Value(Bytes(damaged))}))), kel::DecompressError);
}

// Arrays and generic arrays held directly as map values, also in nested maps, become 0. An array
// inside a list is kept, and other values, tags included, are unchanged.
TEST(IocCopy, ArraysHeldInMapsBecomeZeroAndEverythingElseIsKept) {
    Value array = kel::NdArray::from(std::vector<std::uint16_t>{1, 2}, {2});
    Value message = Map{{"image", array},
                        {"nested", Map{{"mask", array}, {"text", "t"}}},
                        {"list", List{array}},
                        {"count", 4},
                        {"generic", kel::GenericArray({1}, List{1})},
                        {"tagged", Tagged(0, "2024")}};
    const Value before = message;
    Value copy = kel::eiger::reset_arrays_to_zero(message);
    EXPECT_EQ(copy, (Value(Map{{"image", 0},
                               {"nested", Map{{"mask", 0}, {"text", "t"}}},
                               {"list", List{array}},
                               {"count", 4},
                               {"generic", 0},
                               {"tagged", Tagged(0, "2024")}})));
    // The input is left untouched; the result is a separate value.
    EXPECT_EQ(message, before);
    // An array at the top level becomes 0 as well; any other value comes back as it is.
    EXPECT_EQ(kel::eiger::reset_arrays_to_zero(array), Value(0));
    EXPECT_EQ(kel::eiger::reset_arrays_to_zero(Value("x")), Value("x"));
    // The list still holds its array, so the copy has no mirror form.
    EXPECT_THROW(kel::eiger::encode_mirror(copy), kel::EncodeError);
    copy.as_map().erase("list");
    Value back = kel::decode_copy(kel::eiger::encode_mirror(copy).view());
    EXPECT_EQ(back.at("nested").at("text"), Value("t"));
}
