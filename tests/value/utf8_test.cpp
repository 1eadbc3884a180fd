// Which texts are valid UTF-8, Latin-1 brought into UTF-8, and texts that
// are not UTF-8 on their way through the codec and into log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/codec.hpp"
#include "kel/json.hpp"
#include "kel/utf8.hpp"

using kel::Value;

namespace {

// The offset expected when a text holds no invalid byte.
constexpr std::size_t npos = std::string_view::npos;

}  // namespace

TEST(Utf8, OnlyWellFormedSequencesAreValid) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t first_invalid;
    };
    // A malformed or cut-short sequence is reported at its lead byte: "ab\xe2\x82" gives 2, and a
    // lead byte followed by ASCII gives 0. Overlong forms, surrogates and code points above
    // U+10FFFF count as invalid.
    const std::vector<Case> cases = {
        {"empty", "", npos},
        {"ascii", "plain text", npos},
        {"two-byte letter", "b\xc3\xa9ta", npos},
        {"three-byte letters", "\xe6\xa4\x9c\xe5\x87\xba", npos},
        {"four-byte emoji", "\xf0\x9f\x94\xac", npos},
        {"largest code point U+10FFFF", "\xf4\x8f\xbf\xbf", npos},
        {"U+FFFF", "\xef\xbf\xbf", npos},
        {"latin-1 letter", "b\xe9ta", 1},
        {"ff fe", "\xff\xfe", 0},
        {"stray continuation byte", "a\x80", 1},
        {"overlong NUL", "\xc0\x80", 0},
        {"overlong slash", "\xc1\xaf", 0},
        {"overlong three-byte", "\xe0\x80\xaf", 0},
        {"overlong four-byte", "\xf0\x80\x80\xaf", 0},
        {"surrogate", "ok\xed\xa0\x80", 2},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
        {"lead byte f5", "\xf5\x80\x80\x80", 0},
        {"cut short at the end", "ab\xe2\x82", 2},
        {"cut short before ascii", "\xe2\x82z", 0},
    };
    // The three checks must agree: the offset, the yes/no answer, and the fault message, which is
    // empty only for valid text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kel::first_invalid_utf8(c.bytes), c.first_invalid);
        EXPECT_EQ(kel::is_valid_utf8(c.bytes), c.first_invalid == npos);
        EXPECT_EQ(kel::utf8_fault(c.bytes).empty(), c.first_invalid == npos);
    }
    // The message names the byte in lower-case hex and its offset from the start.
    EXPECT_EQ(kel::utf8_fault("b\xe9ta"), "byte 0xe9 at offset 1 is not valid UTF-8");
}

// Each byte from 0x80 up becomes two bytes, and ASCII stays as it is. For 0xe9 that is 0xc0 |
// (0xe9 >> 6) = 0xc3, then 0x80 | (0xe9 & 0x3f) = 0xa9.
TEST(Utf8, Latin1BytesBecomeTheirCharactersInUtf8) {
    struct Case {
        std::string latin1, utf8;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"beta", "beta"},
        {"b\xe9ta", "b\xc3\xa9ta"},
        {"\x80\xa0\xff", "\xc2\x80\xc2\xa0\xc3\xbf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kel::utf8_from_latin1(c.latin1), c.utf8);
        EXPECT_TRUE(kel::is_valid_utf8(kel::utf8_from_latin1(c.latin1)));
    }
}

// The search goes through nested lists and maps, keys as well as values. It returns a pointer to
// the offending text, or nullptr when every text is valid or there is none.
TEST(Utf8, FirstInvalidTextIsFoundInListsKeysAndValues) {
    const std::string bad = "\xff\xfe";
    EXPECT_EQ(kel::first_invalid_utf8_text(Value(kel::List{"a", kel::Map{{"k", "fine"}}})), nullptr);
    EXPECT_EQ(kel::first_invalid_utf8_text(Value(5)), nullptr);
    for (const Value& v : {Value(bad), Value(kel::List{"a", kel::List{1, bad}}), Value(kel::Map{{"k", bad}}),
                           Value(kel::Map{{bad, 1}})}) {
        const std::string* found = kel::first_invalid_utf8_text(v);
        ASSERT_NE(found, nullptr) << kel::repr(v);
        EXPECT_EQ(*found, bad);
    }
}

TEST(Utf8, ATextThatIsNotUtf8PassesTheCodecUnchangedAndLogLinesShowItsBytes) {
    // 62 ff fe: a CBOR text of two bytes that are no UTF-8.
    const std::string frame("\x62\xff\xfe", 3);
    // The codec accepts a text item whose bytes are not UTF-8, and it keeps those bytes as they
    // are.
    const Value decoded = kel::decode_copy(frame);
    ASSERT_TRUE(decoded.is_text());
    EXPECT_EQ(decoded.as_text(), "\xff\xfe");
    EXPECT_EQ(kel::encode_string(decoded), frame) << "a relaying node sends the item it got";
    EXPECT_EQ(kel::repr(decoded), "\"\\xff\\xfe\"");
    EXPECT_EQ(kel::repr(Value(kel::Map{{"b\xe9ta", "d\xc3\xa9j\xe0"}})), "{\"b\\xe9ta\": \"d\\u00e9j\\xe0\"}");
    EXPECT_EQ(kel::json_quote("b\xe9"), "\"b\\ufffd\"") << "JSON has no form for such a byte";
}
