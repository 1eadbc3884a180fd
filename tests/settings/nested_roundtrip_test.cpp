// Reading and writing back without change, and reading values by key path.
#include <gtest/gtest.h>

#include "nested_support.hpp"

using namespace kel;
using namespace nested_test;
using yaml::Layout;

// The standard fixture is the normalised form: it reads back unchanged in the standard layout, and
// the kept fixture also turns into it when written that way.
TEST(NestedRoundTrip, GoldenFixturesComeBackByteForByte) {
    auto kept = fixture("beamline_kept.yaml");
    auto standard = fixture("beamline_default.yaml");
    EXPECT_EQ(round_trip(kept, Layout::quotes_kept()), kept);
    EXPECT_EQ(round_trip(standard, Layout::standard()), standard);
    // The default layout drops quotes a text does not need and puts dashes in
    // line with their key; comments, anchors, aliases and merges stay.
    EXPECT_EQ(round_trip(kept, Layout::standard()), standard);
}

// The texts cover the cases the writer must not normalise away: quotes that stop a text from
// reading as a number, a boolean, a mapping or a comment; an explicit !!str tag; number spellings;
// a literal block with a more-indented "#" line; and a folded block with strip chomping and an
// inner blank line.
TEST(NestedRoundTrip, ScalarFormsSurviveInBothLayouts) {
    const std::string text =
        "plain: text here\n"
        "tilde: ~\n"
        "empty:\n"
        "hex: 0x1F\n"
        "octal: 0o17\n"
        "real: 1.50\n"
        "exp: 1e3\n"
        "inf: -.inf\n"
        "tagged: !!str 42\n"
        "looks_int: '42'\n"
        "looks_bool: \"true\"\n"
        "escaped: \"tab\\there\"\n"
        "colon: 'a: b'\n"
        "hash: 'a #b'\n"
        "literal: |\n"
        "  line one\n"
        "    # not a comment\n"
        "  line three\n"
        "folded: >-\n"
        "  joined\n"
        "  words\n"
        "\n"
        "  kept break\n"
        "after: 1\n";
    EXPECT_EQ(round_trip(text, Layout::standard()), text);
    EXPECT_EQ(round_trip(text, Layout::quotes_kept()), text);
}

TEST(NestedRoundTrip, ScalarsResolveByTheCoreSchema) {
    // Under the core schema, decimal and unsigned hex read as Int and True as Bool. The forms
    // -0x10, yes, 1_000 and the date stay Text, as does the quoted '12'.
    auto doc = yaml::read_document(
        "a: 12\nb: -0x10\nc: 0x10\nd: 1.5\ne: .nan\nf: True\ng: yes\nh: null\ni: '12'\nj: 1_000\nk: 2024-01-01\n");
    struct Row {
        const char* key;
        yaml::Kind kind;
    } rows[] = {{"a", yaml::Kind::Int},  {"b", yaml::Kind::Text}, {"c", yaml::Kind::Int},
                {"d", yaml::Kind::Float}, {"e", yaml::Kind::Float}, {"f", yaml::Kind::Bool},
                {"g", yaml::Kind::Text}, {"h", yaml::Kind::Null}, {"i", yaml::Kind::Text},
                {"j", yaml::Kind::Text}, {"k", yaml::Kind::Text}};
    for (const auto& r : rows) {
        // lookup gives a null pointer for a missing key; the ASSERT then ends the test and names
        // the key.
        auto n = doc.root->lookup(r.key);
        ASSERT_TRUE(n) << r.key;
        EXPECT_EQ(n->kind(), r.kind) << r.key;
    }
    // The hex form 0x10 converts to the integer 16.
    EXPECT_EQ(yaml::to_value(doc.root->lookup("c")), Value(16));
}

TEST(NestedRoundTrip, ReadsByKeyPath) {
    auto doc = yaml::read_document(fixture("beamline_kept.yaml"));
    // Each read converts the node found at p to a Value; an absent node comes back as a null
    // Value.
    auto read = [&](KeyPath p) { return yaml::to_value(getFromDict(doc.root, p)); };
    EXPECT_EQ(read({"detector", "ip"}), Value("10.0.0.15"));        // through an alias
    EXPECT_EQ(read({"storage", "count"}), Value(100));
    EXPECT_EQ(read({"detector", "scan", "files", 0, "docname"}), Value("eiger"));
    // Negative positions count from the end, so -1 is the last file entry.
    EXPECT_EQ(read({"detector", "scan", "files", -1, "docname"}), Value("xspress"));
    EXPECT_EQ(read({"storage", "files", "file1", "directorypath"}), Value("/data/current"));  // merged
    EXPECT_EQ(read({"storage", "files", "file2", "time_suffix"}), Value(false));             // own wins
    EXPECT_EQ(read({"links", "link"}), Value("yes"));                                       // alias as key
    EXPECT_EQ(read({"function", 0}), Value("/"));                                            // text by position
    // A missing key, or a missing parent on the way down, reads as null rather than an error.
    // Stepping into a null or a scalar does throw.
    EXPECT_TRUE(read({"detector", "scan", "missing"}).is_null());
    EXPECT_TRUE(read({"nothing", "below"}).is_null());
    // The node itself, not a copy: the root for the empty path, shared nodes for aliases.
    EXPECT_EQ(getFromDict(doc.root, {}), doc.root);
    // gui.ip is an alias of hosts.daq, so both paths return the same node pointer.
    EXPECT_EQ(getFromDict(doc.root, {"gui", "ip"}), getFromDict(doc.root, {"hosts", "daq"}));
}

TEST(NestedRoundTrip, RecordsCarryMergedItemsAtTheMergeKey) {
    // m has its own a, merges b (x 1, y 2), then has its own y 5. In the record, the merged items
    // sit where the merge key stands, giving the order a, x, y. The single y takes the own value
    // 5, not the merged 2.
    auto doc = yaml::read_document("base: &b {x: 1, y: 2}\nm:\n  a: 0\n  <<: *b\n  y: 5\n");
    auto m = yaml::to_value(getFromDict(doc.root, {"m"}));
    ASSERT_TRUE(m.is_map());
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "x", "y"}));
    EXPECT_EQ(m.at("y"), Value(5));
}

TEST(NestedRoundTrip, ReadsOverRecords) {
    // getFromDict also works on plain Value records and returns Values, with the same rules as on
    // nodes.
    Value rec = Map{{"a", Map{{"b", List{1, 2, 3}}}}, {"n", nullptr}};
    EXPECT_EQ(getFromDict(rec, {"a", "b", -1}), Value(3));
    EXPECT_TRUE(getFromDict(rec, {"a", "c"}).is_null());
    EXPECT_TRUE(getFromDict(rec, {"n"}).is_null());
    EXPECT_THROW(getFromDict(rec, {"n", "x"}), yaml::PathError);
    // Position 3 is one past the end of a three-item list, so it is refused rather than read as
    // null.
    EXPECT_THROW(getFromDict(rec, {"a", "b", 3}), yaml::PathError);
}
