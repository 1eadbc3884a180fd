// A write changes the value it names and no other: files whose layout the
// writers change (list indentation, comments between block scalars, kept
// trailing line breaks) read back with every other value as it was, and a
// second write of the same value gives the same text.
#include <gtest/gtest.h>

#include "settings_support.hpp"

using namespace kel;
using namespace settings_test;

namespace {

struct Case {
    const char* name;
    const char* text;
};

// Files a hand may write. Each ends its top level with `other`, the key the
// writes change.
const Case kCases[] = {
    {"comments between literal items of a deeper list",
     "notes:\n"
     "    - |\n"
     "      first line\n"
     "    # a comment\n"
     "    - |\n"
     "      second line\n"
     "      # inside the text\n"
     "    # another comment\n"
     "    - third\n"
     "other: 1\n"},
    {"a comment after a literal item, before a shallower key",
     "x:\n"
     "    - |\n"
     "      text\n"
     "    # about the list\n"
     "y: 1\n"
     "other: 1\n"},
    {"comments after a block scalar in a deeper map",
     "a:\n"
     "    b:\n"
     "        c: >\n"
     "          folded\n"
     "          text\n"
     "        # about c\n"
     "        d: 1\n"
     "    # b:\n"
     "    #   commented out\n"
     "other: 1\n"},
    {"kept trailing line breaks, literal and folded",
     "keep: |+\n"
     "  text\n"
     "\n"
     "fold: >+\n"
     "  folded\n"
     "\n"
     "\n"
     "strip: |-\n"
     "  text\n"
     "\n"
     "other: 1\n"},
    {"a kept literal in a list",
     "items:\n"
     "    - |+\n"
     "      one\n"
     "\n"
     "    - two\n"
     "other: 1\n"},
    {"a kept literal at the end of the file",
     "other: 1\n"
     "last: |+\n"
     "  text\n"
     "\n"
     "\n"},
    {"a comment at the end of the file after a deeper literal",
     "other: 1\n"
     "notes:\n"
     "    - |\n"
     "      first line\n"
     "    # the end\n"},
    {"an indentation indicator",
     "lead: |2\n"
     "     four spaces lead\n"
     "    two\n"
     "# after\n"
     "other: 1\n"},
};

// Writes `other` = `value` through `write`, twice: every value but `other`
// reads back as before, and the second write leaves the text as the first did.
template <class Write>
void check(const Case& c, const char* writer, Write write) {
    SCOPED_TRACE(std::string(writer) + ": " + c.name);
    write_config(c.text);
    Value expected = conf_load();
    ASSERT_TRUE(expected.is_map());
    expected["other"] = 2;
    write(2);
    const std::string once = read_config();
    EXPECT_EQ(conf_load(), expected) << once;
    write(2);
    EXPECT_EQ(read_config(), once);
    write(3);
    write(2);
    EXPECT_EQ(read_config(), once);
}

}  // namespace

TEST(SettingsRewrite, AWriteChangesNoOtherValueAndRepeatsToTheSameText) {
    for (const auto& c : kCases) {
        check(c, "conf_set", [](int v) { conf_set({"other"}, v); });
        check(c, "kel_settings_set", [](int v) { kel_settings_set(config_path().string(), Map{{"other", v}}); });
    }
}

TEST(SettingsRewrite, CommentsMoveWithTheEntriesTheyPrecede) {
    write_config(kCases[0].text);
    conf_set({"other"}, 2);
    EXPECT_EQ(read_config(),
              "notes:\n"
              "- |\n"
              "  first line\n"
              "# a comment\n"
              "- |\n"
              "  second line\n"
              "  # inside the text\n"
              "# another comment\n"
              "- third\n"
              "other: 2\n");
}

TEST(SettingsRewrite, AValueOfAMapWrittenUnderAMergeKeyIsRefusedAndTheFileKept) {
    const std::string text = "gui:\n  <<: {host: x}\n  port: 1\n";
    write_config(text);
    try {
        conf_set({"gui", "host"}, "y");
        ADD_FAILURE() << "no error";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("gui.host"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_config(), text);
}
