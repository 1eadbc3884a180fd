// Bad input: a clear error naming the key path, and the document unchanged.
#include <gtest/gtest.h>

#include "nested_support.hpp"

using namespace kel;
using namespace nested_test;

namespace {

// Runs f and returns the text of the error of type E it throws. Any other std::exception comes
// back as "wrong error: " plus its text, and a normal return gives "no error". Either way the
// caller's find() of the expected phrase fails, and the printed message shows what happened
// instead.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong error: ") + e.what();
    }
    return "no error";
}

}  // namespace

TEST(NestedErrors, TextsThatDoNotParse) {
    struct Row {
        const char* text;
        const char* says;
    } rows[] = {
        {"a: [1, 2\nb: 3\n", "line 2"},
        {"a: 1\na: 2\n", "appears twice"},
        {"a: 1\n---\nb: 2\n", "more than one document"},
        {"a: *nowhere\n", "line 1"},
        {"m:\n  <<: 5\n", "merge key"},
        {"m:\n  <<: [5]\n", "merge key"},
        {"a: !!int abc\n", "not an integer"},
    };
    for (const auto& r : rows) {
        auto msg = message_of<yaml::ParseError>([&] { yaml::read_document(r.text); });
        // On failure the input text and the actual message are printed side by side.
        EXPECT_NE(msg.find(r.says), std::string::npos) << r.text << " -> " << msg;
    }
}

// In this document detector holds null, gui.port an integer and gui.list a sequence of length 2.
// Valid positions in that list are 0 and 1, and -1 and -2 counted from the end. So 2 and -3 both
// fall outside it, and a text key cannot index it.
TEST(NestedErrors, ReadsThatCannotStep) {
    auto doc = yaml::read_document("detector:\ngui:\n  port: 5\n  list: [1, 2]\n");
    struct Row {
        KeyPath path;
        const char* says;
    } rows[] = {
        {{"detector", "scan", "count"}, "'detector' holds null"},
        {{"gui", "port", "x"}, "'gui.port' holds an integer"},
        {{"gui", "list", "x"}, "is no position"},
        {{"gui", "list", 2}, "outside a sequence of 2"},
        {{"gui", "list", -3}, "outside a sequence of 2"},
    };
    for (const auto& r : rows) {
        auto msg = message_of<yaml::PathError>([&] { getFromDict(doc.root, r.path); });
        EXPECT_NE(msg.find(r.says), std::string::npos) << key_path_text(r.path) << " -> " << msg;
        // Besides the phrase, every message must carry the whole path in the key_path_text form.
        EXPECT_NE(msg.find(key_path_text(r.path)), std::string::npos) << msg;
    }
    // The root of a default Document is null: any key below it is refused, while the empty path
    // returns that null root itself.
    yaml::Document empty;
    EXPECT_THROW(getFromDict(empty.root, {"gui"}), yaml::PathError);
    EXPECT_EQ(getFromDict(empty.root, {}), nullptr);
}

// Each row reads the fixture afresh, so a row's failure cannot leak into the next. After the
// throw, writing in quotes_kept layout must reproduce the fixture byte for byte. This shows the
// set refused the value before changing any node, including through aliases and flow lists.
TEST(NestedErrors, WritesThatFailLeaveTheDocumentUnchanged) {
    const auto text = fixture("beamline_kept.yaml");
    struct Row {
        const char* name;
        KeyPath path;
        Value value;
        const char* says;
    } rows[] = {
        {"empty path", {}, 1, "empty key path"},
        {"through a text", {"function", "x"}, 1, "'function' holds a text"},
        {"through a sequence", {"detector", "scan", "files", "x"}, 1, "holds a sequence"},
        {"through an integer", {"gui", "port", "x", "y"}, 1, "'gui.port' holds an integer"},
        {"text that spells no integer", {"gui", "port"}, "abc", "gui.port"},
        {"a map over an integer", {"gui", "port"}, Map{{"a", 1}}, "gui.port"},
        {"null over a boolean", {"storage", "enable"}, nullptr, "storage.enable"},
        {"a list over a text", {"hosts", "daq"}, List{1}, "hosts.daq"},
        {"a text over a flow list", {"links", "tags"}, "x", "links.tags"},
        {"bytes cannot be written", {"gui", "new"}, Bytes(std::string_view("\x01")), "cannot be written"},
    };
    for (const auto& r : rows) {
        auto doc = yaml::read_document(text);
        auto msg = message_of<yaml::Error>([&] { setToDict(doc.root, r.path, r.value); });
        EXPECT_NE(msg.find(r.says), std::string::npos) << r.name << " -> " << msg;
        EXPECT_EQ(yaml::write_document(doc, yaml::Layout::quotes_kept()), text) << r.name;
    }
    // Setting a null item directly throws ConvertError, but stepping through it with a longer path
    // throws PathError. Neither write changes the text.
    auto with_null = yaml::read_document("a:\nb: 1\n");
    EXPECT_THROW(setToDict(with_null.root, {"a"}, 1), yaml::ConvertError);
    EXPECT_THROW(setToDict(with_null.root, {"a", "x"}, 1), yaml::PathError);
    EXPECT_EQ(yaml::write_document(with_null), "a:\nb: 1\n");
    // When the root is a sequence, no key path can start from it.
    auto list_root = yaml::read_document("- 1\n");
    EXPECT_THROW(setToDict(list_root.root, {"a"}, 1), yaml::PathError);
}

// In each row the target key exists only through a merge: directly, from a list of merged maps,
// nested inside a merged map, or inside an anchored map that merges. The write is refused with
// "key path <path>:" and "merge key" in the message, and the text is left intact.
TEST(NestedErrors, AValueOfAMapWrittenUnderAMergeKeyIsRefusedByName) {
    struct Row {
        const char* text;
        KeyPath path;
    } rows[] = {
        {"m:\n  <<: {host: x}\n  port: 1\n", {"m", "host"}},
        {"m:\n  <<: [{host: x}, {user: u}]\n", {"m", "user"}},
        {"m:\n  <<: {sub: {a: b}}\n", {"m", "sub", "a"}},
        {"base: &b {<<: {host: x}}\nm:\n  <<: *b\n", {"m", "host"}},
    };
    for (const auto& r : rows) {
        auto doc = yaml::read_document(r.text);
        auto msg = message_of<yaml::PathError>([&] { setToDict(doc.root, r.path, "y"); });
        EXPECT_NE(msg.find("key path " + key_path_text(r.path) + ":"), std::string::npos) << msg;
        EXPECT_NE(msg.find("merge key"), std::string::npos) << msg;
        EXPECT_EQ(yaml::write_document(doc), r.text);
    }
}

// top.a is a sequence whose second item is an alias of itself, and m merges itself. Converting the
// whole document must stop with a CycleError naming top.a. A lookup of a missing key inside the
// self-merge must still end, with a PathError naming the full path.
TEST(NestedErrors, AliasCyclesGiveAnErrorWhereAValueIsNeeded) {
    auto doc = yaml::read_document("top:\n  a: &x\n    - 1\n    - *x\n  m: &y {k: 1, <<: *y}\n");
    auto msg = message_of<yaml::CycleError>([&] { yaml::to_value(doc.root); });
    EXPECT_NE(msg.find("top.a"), std::string::npos) << msg;
    msg = message_of<yaml::PathError>([&] { getFromDict(doc.root, {"top", "m", "nothing"}); });
    EXPECT_NE(msg.find("top.m.nothing"), std::string::npos) << msg;
    // Reading along the loop is finite, and so is writing it back.
    EXPECT_EQ(yaml::to_value(getFromDict(doc.root, {"top", "a", 1, 1, 0})), Value(1));
    // The default layout puts the dashes in line with key a, so those two lines lose two spaces;
    // the alias and the self-merge are written as they were.
    EXPECT_EQ(yaml::write_document(doc), "top:\n  a: &x\n  - 1\n  - *x\n  m: &y {k: 1, <<: *y}\n");
}
