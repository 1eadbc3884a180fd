#pragma once
// The YAML document model: maps, sequences and scalars that keep what a read
// and a write back must keep: key order, comments, quoting, anchor names,
// aliases as shared nodes and merge keys.
//
// An alias is the very node it names (one shared object reached from several
// places); two equal values written apart are two nodes. A map tells its own
// entries from the items it brings in through merge keys ("<<"); lookups see
// both, own entries winning.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kel/value.hpp"

namespace kel::yaml {

// The resolved kind of a node (YAML 1.2 core schema for plain scalars).
enum class Kind { Null, Bool, Int, Float, Text, Map, Seq };

// How a scalar is written.
enum class ScalarStyle { Plain, Single, Double, Literal, Folded };

const char* kind_name(Kind k);

// Comment and blank lines written before an entry, verbatim, and the comment
// that ends the entry's line, with the blanks before it ("  # text"). The
// lines before an entry move with it when a write indents it differently.
struct Comments {
    std::vector<std::string> before;
    std::string eol;
    int column = -1;  // the entry's column (of its key or dash) in the text it was read from
};

class Node;
using NodePtr = std::shared_ptr<Node>;

struct Entry {
    NodePtr key;
    NodePtr value;
    Comments comments;
};

struct Item {
    NodePtr value;
    Comments comments;
};

class Node {
public:
    // Scalars. `text` is the scalar's content as read.
    static NodePtr scalar(Kind kind, std::string text, ScalarStyle style = ScalarStyle::Plain);
    static NodePtr null();
    static NodePtr text(std::string text, ScalarStyle style = ScalarStyle::Plain);
    static NodePtr boolean(bool b);
    static NodePtr integer(std::int64_t i);
    static NodePtr real(double d);
    static NodePtr map(bool flow = false);
    static NodePtr seq(bool flow = false);

    Kind kind() const { return kind_; }
    bool is_map() const { return kind_ == Kind::Map; }
    bool is_seq() const { return kind_ == Kind::Seq; }
    bool is_collection() const { return is_map() || is_seq(); }
    bool is_scalar() const { return !is_collection(); }
    bool is_null() const { return kind_ == Kind::Null; }

    // --- scalars
    const std::string& text() const { return text_; }
    ScalarStyle style() const { return style_; }
    void set_style(ScalarStyle s) { style_ = s; }
    // The scalar exactly as the source wrote it (quotes included) when it
    // stood on one line; empty for built nodes and for block scalars.
    const std::string& source() const { return source_; }
    void set_source(std::string s) { source_ = std::move(s); }
    // Block scalars as read: chomping indicator ("", "-", "+") and content
    // lines without their indentation.
    const std::string& block_chomp() const { return block_chomp_; }
    const std::vector<std::string>& block_lines() const { return block_lines_; }
    void set_block(std::string chomp, std::vector<std::string> lines);
    bool has_block_source() const { return has_block_source_; }
    // Typed reads of a scalar; throw ConvertError when the text does not fit.
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_real() const;

    // --- any node
    // Anchor name, or empty. Every node can carry one.
    const std::string& anchor() const { return anchor_; }
    void set_anchor(std::string a) { anchor_ = std::move(a); }
    // Tag as written in the source ("!!str"), or empty.
    const std::string& tag() const { return tag_; }
    void set_tag(std::string t) { tag_ = std::move(t); }

    // --- collections
    bool flow() const { return flow_; }
    void set_flow(bool f) { flow_ = f; }

    // Map: entries as written, merge entries included, in key order.
    std::vector<Entry>& entries() { return entries_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // Lookup by key, own entries first, then the merged maps in order.
    // Null when missing. Throws CycleError when merges loop.
    NodePtr lookup(const Value& key) const;
    // Position of an own entry (merge entries never match), or -1.
    std::ptrdiff_t find_own(const Value& key) const;
    // Adds an entry at the end of the key order.
    void add(NodePtr key, NodePtr value);
    // Whether `key` is a merge key ("<<" written plain, untagged).
    static bool is_merge_key(const Node& key);

    // Sequence items.
    std::vector<Item>& items() { return items_; }
    const std::vector<Item>& items() const { return items_; }
    // Item by position, negative positions counting from the end; throws
    // PathError outside the sequence.
    NodePtr item(std::int64_t pos) const;
    void push(NodePtr value);

    // Whether `key` (a map key node) stands for the key value `k`.
    static bool key_matches(const Node& key, const Value& k);

private:
    Kind kind_ = Kind::Null;
    std::string text_;
    ScalarStyle style_ = ScalarStyle::Plain;
    std::string source_;
    std::string block_chomp_;
    std::vector<std::string> block_lines_;
    bool has_block_source_ = false;
    std::string anchor_;
    std::string tag_;
    bool flow_ = false;
    std::vector<Entry> entries_;
    std::vector<Item> items_;
};

}  // namespace kel::yaml
