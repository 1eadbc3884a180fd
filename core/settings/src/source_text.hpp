#pragma once
// Positions in a document's source text: lines, columns, and the stretches
// that hold scalar content (where a '#' starts no comment).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::yaml::detail {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class SourceText {
public:
    explicit SourceText(std::string_view text);
    std::string_view text() const { return text_; }
    std::size_t size() const { return text_.size(); }
    char at(std::size_t pos) const { return pos < text_.size() ? text_[pos] : '\0'; }

    std::size_t line_count() const { return line_starts_.size(); }
    std::size_t line_of(std::size_t pos) const;
    std::size_t line_start(std::size_t line) const { return line_starts_[line]; }
    // End of the line's content (its '\n', or the end of the text).
    std::size_t line_end(std::size_t line) const;
    std::string_view line(std::size_t line) const;
    int column_of(std::size_t pos) const { return static_cast<int>(pos - line_starts_[line_of(pos)]); }

    // Skips node properties (anchors, tags), blanks, line breaks and comments
    // from `pos`; gives the position of the node's content and the tag as
    // written, if any.
    std::pair<std::size_t, std::string> content_start(std::size_t pos) const;
    // End (one past the closing quote) of the quoted scalar opening at `pos`.
    std::size_t quoted_end(std::size_t pos) const;

private:
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
};

// The comments of a text: each from its '#' to the end of its line, found
// outside the scalar stretches `opaque` (sorted, not overlapping).
std::vector<Span> find_comments(const SourceText& src, const std::vector<Span>& opaque);

}  // namespace kel::yaml::detail
