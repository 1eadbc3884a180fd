#pragma once
// A YAML document read from text and written back: the root node and the
// lines around it, and the writer's layouts.
#include <string>
#include <string_view>
#include <vector>

#include "kel/nested/node.hpp"

namespace kel::yaml {

class Document {
public:
    Document() = default;
    explicit Document(NodePtr root) : root(std::move(root)) {}
    Document(Document&&) = default;
    Document& operator=(Document&&) = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    // A document whose nodes contain themselves through aliases would never be
    // freed by shared ownership: such loops are cut here.
    ~Document();

    // The root node; null when the text holds no document (empty, or only
    // comments).
    NodePtr root;
    // Lines before the root (comments, blank lines, directives, "---"), verbatim.
    std::vector<std::string> head;
    // Text in front of the root on its first line ("--- ").
    std::string start;
    // A comment ending the root's line when no entry takes it.
    std::string root_eol;
    // Comment and blank lines after the last entry, verbatim.
    std::vector<std::string> tail;
};

// How a document is written. The default layout: maps indented by 2, sequence
// dashes in line with their key, quotes only where the text needs them.
struct Layout {
    int map_indent = 2;
    int seq_indent = 2;       // column of an item's content, from the parent's column
    int seq_dash_offset = 0;  // column of the dash, from the parent's column
    bool keep_quotes = false;  // write every text in the quotes it was read with

    static Layout standard() { return Layout{}; }
    // Maps by 2, sequence dashes 2 in from their key and content 4 in,
    // quotes kept as read.
    static Layout quotes_kept() { return Layout{2, 4, 2, true}; }
};

// Parses one document; throws ParseError (with line and column) for text that
// is not YAML, holds more than one document, or repeats a key in a map.
Document read_document(std::string_view text);

// Writes the document in `layout`. Unchanged scalars keep their written form;
// a text that would read back as another kind is quoted.
std::string write_document(const Document& doc, const Layout& layout = Layout::standard());

}  // namespace kel::yaml
