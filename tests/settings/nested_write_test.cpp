// Writes by key path, checked against the expected text of the whole file.
#include <gtest/gtest.h>

#include "nested_support.hpp"

using namespace kel;
using namespace nested_test;
using yaml::Layout;

namespace {

// The expected output of a case is the fixture text with each (from, to) pair in changes applied
// once, in order.
struct WriteCase {
    const char* name;
    KeyPath path;
    Value value;
    std::vector<std::pair<std::string, std::string>> changes;  // on the fixture text
};

// Each call parses the text afresh, so cases share no document state.
std::string written(const std::string& text, const KeyPath& path, const Value& value, const Layout& layout) {
    auto doc = yaml::read_document(text);
    setToDict(doc.root, path, value);
    return yaml::write_document(doc, layout);
}

}  // namespace

// Cases cover: writes through aliases, which change the anchored scalar; writes into merged and
// own items; conversions of the new value to the old kind; quoting of texts that would read as
// numbers; flow lists that stay flow; and new keys and sections added at the end.
TEST(NestedWrite, TableOfWritesOnTheGoldenFixture) {
    const std::vector<WriteCase> cases = {
        {"through an alias: the anchored text and every alias change",
         {"detector", "ip"}, "10.0.0.99", {{"&daq_host \"10.0.0.15\"", "&daq_host \"10.0.0.99\""}}},
        {"at the anchor", {"hosts", "daq"}, "10.0.0.99", {{"&daq_host \"10.0.0.15\"", "&daq_host \"10.0.0.99\""}}},
        {"an aliased integer, written at its alias", {"storage", "count"}, 50, {{"&frames 100", "&frames 50"}}},
        {"into a merged item: changed where it is written", {"storage", "files", "file1", "directorypath"}, "/data/next",
         {{"directorypath: /data/current", "directorypath: /data/next"}}},
        {"an own item beside a merge", {"storage", "files", "file2", "time_suffix"}, true,
         {{"time_suffix: false", "time_suffix: true"}}},
        {"the anchor that an alias uses as a key", {"hosts", "key_name"}, "bond",
         {{"&link_key link", "&link_key bond"}}},
        {"text over an integer", {"gui", "port"}, " 5011 ", {{"port: 5010", "port: 5011"}}},
        {"float over an integer is cut toward zero", {"detector", "scan", "batch"}, 12.9,
         {{"batch: 10", "batch: 12"}}},
        {"integer over a text keeps its quotes", {"computerCenter", "topic"}, 7, {{"\"daq\"", "\"7\""}}},
        {"a plain text that would read as a number is quoted", {"function"}, "123",
         {{"function: /home/user/hooks", "function: '123'"}}},
        {"boolean from 0", {"detector", "scan", "junk_frame_check"}, 0,
         {{"junk_frame_check: true", "junk_frame_check: false"}}},
        {"a flow list stays flow", {"links", "tags"}, List{"a", "b c"}, {{"[fast, \"slow\"]", "[a, b c]"}}},
        {"a key appended to its section", {"gui", "timeout"}, 3,
         {{"  port: 5010\n", "  port: 5010\n  timeout: 3\n"}}},
        {"new sections appended at the end, before the closing comment", {"recast3d", "skip", "row"}, List{1, 2},
         {{"function: /home/user/hooks\n", "function: /home/user/hooks\nrecast3d:\n  skip:\n    row:\n      - 1\n      - 2\n"}}},
        {"a map value appended", {"buffer"}, Map{{"ip", "localhost"}, {"spoolNode", Map{{"port", 6378}}}},
         {{"function: /home/user/hooks\n",
           "function: /home/user/hooks\nbuffer:\n  ip: localhost\n  spoolNode:\n    port: 6378\n"}}},
    };
    const auto text = fixture("beamline_kept.yaml");
    for (const auto& c : cases) {
        std::string expected = text;
        // When a from text is absent, replaced returns a marker string, so the comparison fails
        // loudly rather than expecting the unchanged fixture.
        for (const auto& [from, to] : c.changes) expected = replaced(expected, from, to);
        EXPECT_EQ(written(text, c.path, c.value, Layout::quotes_kept()), expected) << c.name;
    }
}

TEST(NestedWrite, DefaultLayoutRewritesQuotesAndIndentation) {
    auto out = written(fixture("beamline_kept.yaml"), {"detector", "ip"}, "10.0.0.99", Layout::standard());
    // Written in the standard layout, the whole file takes the default fixture's form, with only
    // the host changed.
    EXPECT_EQ(out, replaced(fixture("beamline_default.yaml"), "&daq_host 10.0.0.15", "&daq_host 10.0.0.99"));
}

TEST(NestedWrite, ReplacesByIdentityNotByEquality) {
    const std::string text =
        "a:\n  enable: true\nb:\n  enable: true\nshared: &s 1\nx: *s\ny: [*s, 1]\n*s : key\n";
    auto doc = yaml::read_document(text);
    setToDict(doc.root, {"a", "enable"}, false);
    setToDict(doc.root, {"x"}, 2);
    // Only a.enable changes. Setting x rewrites the anchor to 2 while every *s, including the one
    // used as a key, stays an alias, and the plain 1 in y is untouched.
    EXPECT_EQ(yaml::write_document(doc),
              "a:\n  enable: false\nb:\n  enable: true\nshared: &s 2\nx: *s\ny: [*s, 1]\n*s : key\n");
}

TEST(NestedWrite, AnAliasedMapReplacedWholeStaysShared) {
    auto doc = yaml::read_document("base: &b\n  x: 1\nuse: *b\nm:\n  <<: *b\n  y: 2\n");
    // The new map replaces the contents of the anchored map b. use stays *b, and m, which merges
    // b, now also sees z through the merge.
    setToDict(doc.root, {"use"}, Map{{"x", 5}, {"z", 6}});
    EXPECT_EQ(yaml::write_document(doc), "base: &b\n  x: 5\n  z: 6\nuse: *b\nm:\n  <<: *b\n  y: 2\n");
    EXPECT_EQ(yaml::to_value(getFromDict(doc.root, {"m", "z"})), Value(6));
}

TEST(NestedWrite, IntoAnEmptyDocumentMap) {
    yaml::Document doc(yaml::Node::map());
    // A string that would read as an integer is quoted ('5010'), while the address text is written
    // plain.
    setToDict(doc.root, {"gui", "port"}, "5010");
    setToDict(doc.root, {"gui", "ip"}, "127.0.0.1");
    EXPECT_EQ(yaml::write_document(doc), "gui:\n  port: '5010'\n  ip: 127.0.0.1\n");
}

TEST(NestedWrite, TheRootItselfIsNeverReplaced) {
    auto doc = yaml::read_document("a: 1\n");
    // Asking to replace the root node itself with a map changes nothing in the written text.
    update_aliased_scalar(doc.root, doc.root, Map{{"b", 2}});
    EXPECT_EQ(yaml::write_document(doc), "a: 1\n");
}

TEST(NestedWrite, SelfContainingNodesAreWalkedOnce) {
    // a is a sequence that contains itself through *x. Setting b must finish despite that loop,
    // change only the anchored 3 and keep c's alias.
    auto doc = yaml::read_document("a: &x\n  - 1\n  - *x\nb: &v 3\nc: [*v]\n");
    setToDict(doc.root, {"b"}, 4);
    EXPECT_EQ(yaml::write_document(doc), "a: &x\n- 1\n- *x\nb: &v 4\nc: [*v]\n");
}
