// Tags in the message encoding: generic arrays, tagged items, the
// self-describe mark, plain CBOR and resolvers of one's own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "kel/codec.hpp"

using kel::Value;

namespace {

// Builds a byte string from integers, keeping the low byte of each.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int x : b) s.push_back(static_cast<char>(x));
    return s;
}

// A separate error type, so the test can tell the resolver's own exception apart from a
// DecodeError.
struct Custom : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// A generic array of mixed element kinds and one built with a third argument of true must both
// decode equal to what was encoded.
TEST(Tags, GenericArraysAndTaggedItemsSurviveTheMessageEncoding) {
    kel::GenericArray grid({2, 2}, kel::List{1, "two", nullptr, 4.5});
    kel::GenericArray column({2, 1}, kel::List{kel::Map{{"a", 1}}, kel::List{}}, true);
    Value record = kel::Map{{"grid", grid}, {"column", column}};
    EXPECT_EQ(kel::decode_copy(kel::encode_string(record)), record);

    // A tagged item travels as its tag; the next node reads its content.
    Value tagged = kel::Map{{"when", kel::Tagged(0, "2024-03-05T14:07:09Z")}, {"n", kel::Tagged(1234, kel::List{1, 2})}};
    const std::string wire = kel::encode_string(tagged);
    // The first seven bytes are the two-entry map head A2, the four-letter text "when" behind its
    // head 0x64, and the tag-0 head 0xC0 before the date string.
    EXPECT_EQ(wire.substr(0, 7), bytes({0xA2, 0x64, 'w', 'h', 'e', 'n', 0xC0}));
    // decode_copy drops both tags and keeps only their contents.
    EXPECT_EQ(kel::decode_copy(wire), (Value(kel::Map{{"when", "2024-03-05T14:07:09Z"}, {"n", kel::List{1, 2}}})));
}

TEST(Tags, TheSelfDescribeMarkIsDroppedWhateverTheResolver) {
    // This resolver wraps every tag it is given, so any tag missing from the result was removed
    // before resolving.
    const kel::TagResolver keep_all = [](std::uint64_t tag, Value content) { return Value(kel::Tagged(tag, content)); };
    const std::string wrapped = bytes({0xD9, 0xD9, 0xF7, 0xA1, 0x61, 'a', 0xC1, 0x01});
    // Tag 1 (0xC1) survives as a Tagged value, but the self-describe prefix is gone.
    EXPECT_EQ(kel::decode(kel::Buffer::copy_of(wrapped), keep_all), (Value(kel::Map{{"a", kel::Tagged(1, 1)}})));
    EXPECT_EQ(kel::decode_copy(wrapped), (Value(kel::Map{{"a", 1}})));
}

TEST(Tags, AResolverSeesInnerTagsFirstAndItsErrorsPassUnchanged) {
    std::vector<std::uint64_t> seen;
    const kel::TagResolver record = [&](std::uint64_t tag, Value content) {
        seen.push_back(tag);
        if (tag == 1001) throw Custom("refused");
        return kel::message_tag_rules(tag, std::move(content));
    };
    // 40([[2], 69(h'01000200')]) inside 1000(...)
    const std::string nested = bytes({0xD9, 0x03, 0xE8, 0xD8, 0x28, 0x82, 0x81, 0x02, 0xD8, 0x45, 0x44, 1, 0, 2, 0});
    Value v = kel::decode(kel::Buffer::copy_of(nested), record);
    // Tags resolve innermost first: 69 before the 40 around it, and 1000 last.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{69, 40, 1000}));
    // The four bytes 01 00 02 00 become two elements of shape [2], each read low byte first,
    // giving 1 and 2.
    EXPECT_EQ(v.as_array().to_vector<int>(), (std::vector<int>{1, 2}));
    // D9 03 E9 is tag 1001 around 0x01. The resolver's Custom exception reaches the caller as that
    // type.
    EXPECT_THROW(kel::decode(kel::Buffer::copy_of(bytes({0xD9, 0x03, 0xE9, 0x01})), record), Custom);
}

TEST(Tags, PlainCborKeepsTagsAndRefusesArrays) {
    Value with_tag = kel::Map{{"t", kel::Tagged(76, Value(kel::Bytes("ab")))}};
    EXPECT_EQ(kel::encode_plain(with_tag).str(), kel::encode_string(with_tag));
    EXPECT_THROW(kel::encode_plain(Value(kel::NdArray::from(std::vector<std::uint8_t>{1}, {1}))), kel::EncodeError);
    EXPECT_THROW(kel::encode_plain(kel::List{kel::GenericArray({1}, kel::List{1})}), kel::EncodeError);
}

// The first frame declares shape [4] around three elements. The second gives a byte string where
// an array is needed, and its error message is checked word for word.
TEST(Tags, ShapesThatDoNotFitTheirContentsAreRefused) {
    // 40([[4], [1, 2, 3]]) and 40([[2], h'0102'])
    EXPECT_THROW(kel::decode_copy(bytes({0xD8, 0x28, 0x82, 0x81, 0x04, 0x83, 1, 2, 3})), kel::DecodeError);
    try {
        kel::decode_copy(bytes({0xD8, 0x28, 0x82, 0x81, 0x02, 0x42, 1, 2}));
        ADD_FAILURE() << "byte string contents decoded";
    } catch (const kel::DecodeError& e) {
        EXPECT_STREQ(e.what(), "expected array or typed array");
    }
}
