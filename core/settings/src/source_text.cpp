/*
 * Indexes a YAML source text by line and scans it for positions. The constructor records every
 * line start once. line_of, column_of and line work from that table. content_start and quoted_end
 * step over node properties and quoted scalars. find_comments gives the comment spans outside the
 * scalar stretches passed to it.
 */
#include "source_text.hpp"

#include <algorithm>

namespace kel::yaml::detail {
namespace {
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool ends_property(char c) { return blank(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }
}  // namespace

SourceText::SourceText(std::string_view text) : text_(text) {
    // A '\n' that ends the text opens no new line, so "a\nb\n" has starts {0, 2} and two lines.
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i)
        if (text_[i] == '\n' && i + 1 < text_.size()) line_starts_.push_back(i + 1);
}

std::size_t SourceText::line_of(std::size_t pos) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), pos);
    return static_cast<std::size_t>(it - line_starts_.begin()) - 1;
}

std::size_t SourceText::line_end(std::size_t line) const {
    auto e = text_.find('\n', line_starts_[line]);
    return e == std::string_view::npos ? text_.size() : e;
}

std::string_view SourceText::line(std::size_t line) const {
    return text_.substr(line_starts_[line], line_end(line) - line_starts_[line]);
}

std::pair<std::size_t, std::string> SourceText::content_start(std::size_t pos) const {
    std::string tag;
    while (pos < text_.size()) {
        char c = text_[pos];
        // An anchor or tag runs until a blank or flow indicator. Only tags are kept, and a later
        // tag replaces an earlier one.
        if (c == '&' || c == '!') {
            std::size_t b = pos;
            // A verbatim "!<...>" tag runs to its '>' and may contain blanks or commas; if no '>'
            // follows, it runs to the end of the text.
            if (c == '!' && at(pos + 1) == '<') {
                auto close = text_.find('>', pos);
                pos = close == std::string_view::npos ? text_.size() : close + 1;
            } else {
                while (pos < text_.size() && !ends_property(text_[pos])) ++pos;
            }
            if (c == '!') tag = std::string(text_.substr(b, pos - b));
        } else if (blank(c)) {
            ++pos;
        } else if (c == '#' && (pos == 0 || blank(text_[pos - 1]))) {
            auto e = text_.find('\n', pos);
            pos = e == std::string_view::npos ? text_.size() : e;
        } else {
            break;
        }
    }
    return {pos, tag};
}

std::size_t SourceText::quoted_end(std::size_t pos) const {
    char q = text_[pos];
    std::size_t p = pos + 1;
    while (p < text_.size()) {
        // In single quotes, '' is an escaped quote and does not close the scalar.
        if (q == '\'' && text_[p] == '\'') {
            if (at(p + 1) == '\'') {
                p += 2;
                continue;
            }
            return p + 1;
        }
        if (q == '"' && text_[p] == '\\') {
            // A backslash in double quotes skips the escaped character, so \" does not close the
            // scalar.
            p += 2;
            continue;
        }
        if (q == '"' && text_[p] == '"') return p + 1;
        ++p;
    }
    // An unterminated quote runs to the end of the text.
    return text_.size();
}

std::vector<Span> find_comments(const SourceText& src, const std::vector<Span>& opaque) {
    std::vector<Span> out;
    auto text = src.text();
    std::size_t oi = 0;
    std::size_t p = 0;
    while (p < text.size()) {
        while (oi < opaque.size() && opaque[oi].end <= p) ++oi;
        if (oi < opaque.size() && p >= opaque[oi].begin) {
            p = opaque[oi].end;
            continue;
        }
        // Unlike content_start, only a space, tab or line break before '#' counts here; a '\r'
        // does not.
        if (text[p] == '#' && (p == 0 || text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n')) {
            auto e = text.find('\n', p);
            std::size_t end = e == std::string_view::npos ? text.size() : e;
            // The span stops before the '\n'.
            out.push_back({p, end});
            p = end;
            continue;
        }
        ++p;
    }
    return out;
}

}  // namespace kel::yaml::detail
