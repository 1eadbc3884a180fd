// Reading a CBOR map as the bytes of its entries, and setting entries while
// every other byte stays.
#include <gtest/gtest.h>

#include "kel/codec.hpp"
#include "kel/raw_map.hpp"
#include "kel_test/cbor_bytes.hpp"

using kel::Value;
using kel_test::bytes;
using kel_test::cbor_text;

// The frame is the self-describe tag d9 d9 f7, then a map head whose count of three sits in the
// one byte after b8, then three entries. Key "a" appears first and last, so find has to choose
// between two entries.
TEST(RawMap, EntriesAreTheBytesOfTheFrame) {
    const std::string a = cbor_text("a") + bytes({0xf9, 0x3c, 0x00});
    const std::string b = bytes({0x7f, 0x61, 0x62, 0xff}) + bytes({0xc2, 0x41, 0x01});  // key in chunks, tag 2
    const std::string frame = bytes({0xd9, 0xd9, 0xf7, 0xb8, 0x03}) + a + b + cbor_text("a") + bytes({0x02});
    const kel::RawMap map = kel::read_raw_map(frame);
    EXPECT_EQ(map.prefix, bytes({0xd9, 0xd9, 0xf7}));
    EXPECT_EQ(map.head, bytes({0xb8, 0x03}));
    ASSERT_EQ(map.entries.size(), 3u);
    // An entry's bytes run from its key through its value exactly as written, so the value's
    // encoding in `a` comes back unchanged.
    EXPECT_EQ(map.entries[0].bytes, a);
    // The second key is written as an indefinite-length text, yet it is read as the joined text
    // "b". Its value keeps the tag head 0xc2 in its bytes.
    EXPECT_EQ(map.entries[1].key, "b");
    EXPECT_EQ(map.entries[1].value, bytes({0xc2, 0x41, 0x01}));
    EXPECT_EQ(map.find("a")->value, bytes({0x02})) << "the last entry of a key, as a decoder keeps it";
    EXPECT_EQ(map.find("z"), nullptr);
}

// Each case sets "a" to one and "b" to two on a differently shaped frame. The result must also
// decode, so the rewritten head and entries stay a well-formed frame.
TEST(RawMap, SettingEntriesReplacesTheFirstDropsLaterOnesAndAppendsTheRest) {
    const std::string one = bytes({0x01}), two = bytes({0x02});
    struct Case {
        const char* name;
        std::string frame;
        std::string expected;
    };
    // In the second case the head b8 02 becomes b8 03, not a3, so the head keeps its width. In the
    // third the count stays at three because one "a" is dropped while "b" is added. The indefinite
    // map has no count to change, and the new entries go before its break byte.
    const Case cases[] = {
        {"appended, count fixed", bytes({0xa1}) + cbor_text("x") + one, bytes({0xa3}) + cbor_text("x") + one + cbor_text("a") + one + cbor_text("b") + two},
        {"replaced in place, head kept", bytes({0xb8, 0x02}) + cbor_text("b") + one + cbor_text("x") + one,
         bytes({0xb8, 0x03}) + cbor_text("b") + two + cbor_text("x") + one + cbor_text("a") + one},
        {"a repeated key is kept once", bytes({0xa3}) + cbor_text("a") + two + cbor_text("x") + one + cbor_text("a") + two,
         bytes({0xa3}) + cbor_text("a") + one + cbor_text("x") + one + cbor_text("b") + two},
        {"indefinite map", bytes({0xbf}) + cbor_text("x") + one + bytes({0xff}),
         bytes({0xbf}) + cbor_text("x") + one + cbor_text("a") + one + cbor_text("b") + two + bytes({0xff})},
        {"a count growing out of its width", bytes({0xb7}) + [&] {
             // Twenty-three entries k0 to k22, each with the value one; 23 is the largest count a
             // map head holds inside its first byte (0xb7).
             std::string e;
             for (int i = 0; i < 23; ++i) e += cbor_text("k" + std::to_string(i)) + one;
             return e;
         }(),
         bytes({0xb8, 0x19}) + [&] {
             // Adding "a" and "b" takes the count from 23 to 25, which no longer fits in the first
             // byte, so the head becomes b8 19, with 0x19 = 25.
             std::string e;
             for (int i = 0; i < 23; ++i) e += cbor_text("k" + std::to_string(i)) + one;
             return e + cbor_text("a") + one + cbor_text("b") + two;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // with_entries works on the RawMap that read_raw_map returned, not on the bytes, so each
        // frame is read before it is rewritten.
        EXPECT_EQ(kel::with_entries(kel::read_raw_map(c.frame), {{"a", one}, {"b", two}}), c.expected);
        EXPECT_NO_THROW(kel::decode_copy(c.expected));
    }
}

// Each key stands behind zero or more tags. A frame the full decoder refuses must also make
// read_raw_map throw, and an accepted key keeps its tag bytes through with_entries.
TEST(RawMap, KeysInTagsAreReadAsTheDecoderReadsThem) {
    const std::string one = bytes({0x01}), two = bytes({0x02});
    const std::string self = bytes({0xd9, 0xd9, 0xf7}), uri = bytes({0xd8, 0x20});
    struct Case {
        const char* name;
        std::string key;          // the key's bytes
        const char* text;         // the key read, or nullptr where the frame is refused
    };
    const Case cases[] = {
        {"self-describe", self + cbor_text("a"), "a"},
        {"URI", uri + cbor_text("x"), "x"},
        {"two tags", uri + self + cbor_text("x"), "x"},
        {"a date around text chunks", bytes({0xc0, 0x7f, 0x61, 0x78, 0xff}), "x"},
        {"tag 2 makes a number", bytes({0xc2}) + cbor_text("x"), nullptr},
        {"tag 40 wants a list", bytes({0xd8, 0x28}) + cbor_text("x"), nullptr},
        {"tag 64 wants bytes", bytes({0xd8, 0x40}) + cbor_text("x"), nullptr},
        {"a tag around a number", uri + bytes({0x01}), nullptr},
        {"a tag with nothing inside", uri, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tagged key comes first with the value one, then "y" with two, so only the first
        // entry differs between cases.
        const std::string frame = bytes({0xa2}) + c.key + one + cbor_text("y") + two;
        bool decodes = true;
        try {
            (void)kel::decode_copy(frame);
        } catch (const std::exception&) {
            decodes = false;
        }
        EXPECT_EQ(decodes, c.text != nullptr) << "the walker and the decoder agree";
        if (!c.text) {
            EXPECT_THROW(kel::read_raw_map(frame), kel::DecodeError);
            continue;
        }
        const kel::RawMap map = kel::read_raw_map(frame);
        ASSERT_EQ(map.entries.size(), 2u);
        EXPECT_EQ(map.entries[0].key, c.text);
        // The entry's bytes start at the first tag, not at the text, so the tags belong to the
        // entry.
        EXPECT_EQ(map.entries[0].bytes, c.key + one);
        const std::string set = kel::with_entries(map, {{c.text, two}, {"b", one}});
        // The count goes from two to three (a2 to a3) because "b" is appended after the existing
        // "y" entry.
        EXPECT_EQ(set, bytes({0xa3}) + c.key + two + cbor_text("y") + two + cbor_text("b") + one)
            << "a replaced entry keeps its key's tags";
        // Decoding the rewritten frame shows that the tagged key is looked up by its plain text.
        EXPECT_EQ(kel::decode_copy(set).at(c.text), Value(2));
    }
    // Two hundred URI tags in a row, each two bytes long, all around one key.
    const std::string deep = [] {
        std::string tags;
        for (int i = 0; i < 200; ++i) tags += bytes({0xd8, 0x20});
        return tags;
    }();
    EXPECT_THROW(kel::read_raw_map(bytes({0xa1}) + deep + cbor_text("x") + one), kel::DecodeError)
        << "tags around a key count toward the nesting bound";
}

// Each frame must raise kel::DecodeError in particular, because EXPECT_THROW also fails on an
// exception of any other type.
TEST(RawMap, MalformedFramesAreRefused) {
    // Two hundred one-element array heads nest the final 0x01 two hundred levels deep.
    const std::string deep = std::string(200, '\x81') + bytes({0x01});
    // The huge count case declares a map of 2^64 − 1 entries, with the 8-byte count after 0xbb and
    // no bytes after it.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"no map", bytes({0x82, 0x01, 0x02})},
        {"bytes after the map", bytes({0xa0, 0x00})},
        {"truncated value", bytes({0xa1}) + cbor_text("a") + bytes({0x42, 0x01})},
        {"entries missing", bytes({0xa2}) + cbor_text("a") + bytes({0x01})},
        {"key no text", bytes({0xa1, 0x01, 0x01})},
        {"break outside an indefinite item", bytes({0xa1}) + cbor_text("a") + bytes({0xff})},
        {"reserved head", bytes({0xa1}) + cbor_text("a") + bytes({0x1c})},
        {"indefinite map ends after a key", bytes({0xa1}) + cbor_text("a") + bytes({0xbf}) + cbor_text("k") + bytes({0xff})},
        {"chunk of another kind", bytes({0xa1}) + cbor_text("a") + bytes({0x5f, 0x61, 0x61, 0xff})},
        {"indefinite map never ends", bytes({0xbf}) + cbor_text("a") + bytes({0x01})},
        {"too deep", bytes({0xa1}) + cbor_text("a") + deep},
        {"huge count", bytes({0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(kel::read_raw_map(frame), kel::DecodeError);
    }
}
