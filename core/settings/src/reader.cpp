// Reading a document: yaml-cpp's parser events build the nodes (anchors and
// aliases as shared nodes), the source text gives what the events do not
// carry: quoting, the written form of scalars, block scalar lines and the
// comments, which are attached to the entries they precede or end.
#include <algorithm>
#include <map>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "kel/nested/document.hpp"
#include "kel/nested/errors.hpp"
#include "kel/nested/scalar.hpp"
#include "source_text.hpp"

namespace kel::yaml {
namespace {

using detail::SourceText;
using detail::Span;

// A block entry or item that can take comments, at the position where it starts.
struct Slot {
    // The offset that comments are measured from. For a map entry this is its key; for an item it
    // starts at the content, and attach_comments later moves it back to the dash.
    std::size_t pos;
    // The container and index locate the entry or item again; comments_of picks entries or items
    // by the container's kind.
    NodePtr container;
    std::size_t index;
    bool find_dash;  // a sequence item: its position is that of its dash, found later
};

// One open collection on the builder's stack. For a map it also holds a key that is waiting for
// its value, since keys and values arrive as separate events.
struct Frame {
    NodePtr node;
    bool flow = false;
    int indent = -1;  // column of the block collection's keys or dashes
    NodePtr key;
    std::size_t key_pos = 0;
    bool has_key = false;
};

const std::string kCoreTag = "tag:yaml.org,2002:";

// Used to find duplicate keys. Scalars of one kind compare by parsed value, but two integer keys
// that fail to parse are not equal. Texts compare by text and by merge-key status, so a quoted
// '<<' and a plain << differ. A collection equals only itself.
bool same_key(const Node& a, const Node& b) {
    if (&a == &b) return true;
    if (!a.is_scalar() || !b.is_scalar() || a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Null: return true;
        case Kind::Bool: return parse_bool(a.text()) == parse_bool(b.text());
        case Kind::Int: return parse_int(a.text()) == parse_int(b.text()) && parse_int(a.text());
        case Kind::Float: return parse_real(a.text()) == parse_real(b.text());
        default: return a.text() == b.text() && Node::is_merge_key(a) == Node::is_merge_key(b);
    }
}

// Receives yaml-cpp's parser events in document order and builds the tree on a stack of open
// collections. It also records several things for later use: the comment slots of block entries
// and items, the quoted and block scalar spans where '#' starts no comment, the null events to be
// named later, and the anchors, so that an alias shares the anchored node.
class Builder : public YAML::EventHandler {
public:
    explicit Builder(const SourceText& src) : src_(src) {}

    NodePtr root;
    std::size_t root_pos = 0;
    std::vector<Slot> slots;
    std::vector<Span> opaque;

    void OnDocumentStart(const YAML::Mark&) override {
        // The count covers the whole parse, so a second document throws ParseError.
        if (++documents_ > 1) throw ParseError("the text holds more than one document");
    }
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // The text stays empty for now; name_nulls may give it the written word later. The node is
        // not marked as claimed, since an empty null carries the position of the next token.
        auto n = Node::scalar(Kind::Null, "");
        nulls_.emplace_back(n, static_cast<std::size_t>(mark.pos));
        add(n, mark, anchor, false, true);
    }

    // A null written as a word ("~", "null") takes that word. An empty null
    // carries the position of the token after it: a word there belongs to the
    // last null event at that position, and only when no other node starts there.
    void name_nulls() {
        std::unordered_map<std::size_t, Node*> last;
        for (auto& [n, pos] : nulls_) last[pos] = n.get();
        for (auto& [pos, n] : last) {
            if (claimed_.count(pos)) continue;
            std::size_t e = pos;
            while (e < src_.size() && std::string_view(" \t\n,]}#:").find(src_.at(e)) == std::string_view::npos) ++e;
            auto word = src_.text().substr(pos, e - pos);
            if (word == "~" || word == "null" || word == "Null" || word == "NULL") {
                // Assigning the whole node resets its fields, so the anchor is saved and set
                // again. The pointer itself stays the same, so aliases see the new text.
                auto anchor = n->anchor();
                *n = std::move(*Node::scalar(Kind::Null, std::string(word)));
                n->set_anchor(anchor);
            }
        }
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = anchors_.find(anchor);
        // An alias adds the anchored node itself, so the tree shares it rather than copying it.
        if (it == anchors_.end()) fail(mark, "an alias names no anchor");
        add(it->second, mark, YAML::NullAnchor, true, false);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        // content_start gives the offset where the style is read, together with the tag as written
        // there.
        auto [cpos, written_tag] = src_.content_start(static_cast<std::size_t>(mark.pos));
        ScalarStyle style = ScalarStyle::Plain;
        // A tag of "?" marks a plain scalar, so its first character is not taken for a quote or a
        // block indicator.
        if (tag != "?") {
            switch (src_.at(cpos)) {
                case '\'': style = ScalarStyle::Single; break;
                case '"': style = ScalarStyle::Double; break;
                case '|': style = ScalarStyle::Literal; break;
                case '>': style = ScalarStyle::Folded; break;
                default: break;
            }
        }
        auto n = Node::scalar(kind_of(mark, tag, value), value, style);
        // A tag the event reports but the source does not spell out is stored in the verbatim form
        // !<...>. Tags "?" and "!" mean there is no tag.
        if (tag != "?" && tag != "!") n->set_tag(written_tag.empty() ? "!<" + tag + ">" : written_tag);
        switch (style) {
            case ScalarStyle::Plain:
                // The written form is kept only when the source at cpos reads exactly like the
                // value; a plain scalar folded over several lines does not.
                if (src_.text().compare(cpos, value.size(), value) == 0) n->set_source(value);
                break;
            case ScalarStyle::Single:
            case ScalarStyle::Double: {
                auto end = src_.quoted_end(cpos);
                // The quoted span goes to `opaque` so that a '#' inside it is not read as a
                // comment. A quoted form that spans lines is not kept as source.
                opaque.push_back({cpos, end});
                auto written = src_.text().substr(cpos, end - cpos);
                if (written.find('\n') == std::string_view::npos) n->set_source(std::string(written));
                break;
            }
            case ScalarStyle::Literal:
            case ScalarStyle::Folded:
                read_block(*n, cpos);
                break;
        }
        add(n, mark, anchor, false, false);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override {
        // A collection inside a flow collection counts as flow too: it has no indent and gets no
        // comment slots.
        auto n = Node::seq(style == YAML::EmitterStyle::Flow);
        auto [cpos, written_tag] = src_.content_start(static_cast<std::size_t>(mark.pos));
        if (tag != "?" && tag != "!") n->set_tag(written_tag);
        add(n, mark, anchor, false, false);
        Frame f;
        f.node = n;
        f.flow = n->flow() || in_flow();
        if (!f.flow) f.indent = src_.column_of(cpos);
        stack_.push_back(std::move(f));
    }
    void OnSequenceEnd() override { stack_.pop_back(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override {
        auto n = Node::map(style == YAML::EmitterStyle::Flow);
        if (tag != "?" && tag != "!") n->set_tag(src_.content_start(static_cast<std::size_t>(mark.pos)).second);
        add(n, mark, anchor, false, false);
        Frame f;
        f.node = n;
        // A block map's indent is not known here; add takes it from the column of the first key.
        f.flow = n->flow() || in_flow();
        stack_.push_back(std::move(f));
    }
    void OnMapEnd() override { stack_.pop_back(); }

    void OnAnchor(const YAML::Mark& mark, const std::string& name) override {
        // The anchor's name and offset wait for the next node event. add then gives them to that
        // node, so an anchored node's slot starts at its '&'.
        pending_anchor_ = name;
        pending_anchor_pos_ = static_cast<std::size_t>(mark.pos);
    }

private:
    [[noreturn]] void fail(const YAML::Mark& mark, const std::string& what) const {
        throw ParseError("line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
                         ": " + what);
    }

    bool in_flow() const { return !stack_.empty() && stack_.back().flow; }

    // Plain scalars resolve from their text, and tags outside the core prefix give text. The core
    // null, bool, int and float tags are checked against the value, and float also accepts an
    // integer.
    Kind kind_of(const YAML::Mark& mark, const std::string& tag, const std::string& value) const {
        if (tag == "?") return resolve_plain(value);
        if (tag.rfind(kCoreTag, 0) != 0) return Kind::Text;
        auto name = tag.substr(kCoreTag.size());
        if (name == "null") return Kind::Null;
        if (name == "bool") {
            if (!parse_bool(value)) fail(mark, "'" + value + "' is not a boolean");
            return Kind::Bool;
        }
        if (name == "int") {
            if (!parse_int(value)) fail(mark, "'" + value + "' is not an integer");
            return Kind::Int;
        }
        if (name == "float") {
            if (!parse_real(value) && !parse_int(value)) fail(mark, "'" + value + "' is not a float");
            return Kind::Float;
        }
        return Kind::Text;
    }

    // A literal or folded scalar: its chomping and its content lines, which
    // run while they are blank or indented at least as the first one.
    void read_block(Node& n, std::size_t header) {
        std::size_t header_line = src_.line_of(header);
        std::string chomp;
        int explicit_indent = 0;
        // The indicators follow the '|' or '>' in any order: '-' or '+' sets the chomping, and a
        // digit sets the indent relative to the parent. The first other character ends them.
        for (std::size_t p = header + 1; p < src_.size(); ++p) {
            char c = src_.at(p);
            if (c == '-' || c == '+') chomp = std::string(1, c);
            else if (c >= '1' && c <= '9') explicit_indent = c - '0';
            else break;
        }
        // The parent's indent is -1 at top level. Without a digit, the content indent is that of
        // the first non-blank line, and it must be deeper than the parent's; otherwise the scalar
        // has no lines.
        int parent = stack_.empty() ? -1 : stack_.back().indent;
        std::size_t first = header_line + 1;
        int ci = -1;
        if (explicit_indent > 0) {
            ci = std::max(parent, 0) + explicit_indent;
        } else {
            for (std::size_t l = first; l < src_.line_count(); ++l) {
                auto line = src_.line(l);
                auto ind = line.find_first_not_of(' ');
                if (ind == std::string_view::npos) continue;
                ci = static_cast<int>(ind);
                break;
            }
            if (ci <= parent) ci = -1;
        }
        std::vector<std::string> lines;
        std::size_t kept = 0;  // lines up to the last one with content
        std::size_t end_all = 0, end_content = 0;
        // A content indent of 0 is accepted only at top level, for example a root literal whose
        // lines start in column 0.
        if (ci > 0 || (ci == 0 && parent < 0)) {
            for (std::size_t l = first; l < src_.line_count(); ++l) {
                auto line = src_.line(l);
                auto ind = line.find_first_not_of(' ');
                bool is_blank = ind == std::string_view::npos;
                if (!is_blank && static_cast<int>(ind) < ci) break;
                // Each line keeps what follows the content indent, and a blank line shorter than
                // that becomes empty.
                lines.push_back(line.size() > static_cast<std::size_t>(ci) ? std::string(line.substr(ci)) : "");
                // up to and with the line break: a kept trailing blank line
                // belongs to the scalar, not to the lines before the next entry
                end_all = std::min(src_.line_end(l) + 1, src_.size());
                if (!is_blank) {
                    kept = lines.size();
                    end_content = end_all;
                }
            }
        }
        // Without '+', trailing blank lines are dropped, and the opaque span ends at the last
        // content line; the chomping itself is stored with the lines.
        if (chomp != "+") {
            lines.resize(kept);
            end_all = end_content;
        }
        // A block's lines are marked opaque only when there are any, so a '#' inside them is never
        // read as a comment.
        if (!lines.empty()) opaque.push_back({src_.line_start(first), end_all});
        n.set_block(chomp, std::move(lines));
    }

    void add(const NodePtr& n, const YAML::Mark& mark, YAML::anchor_t anchor, bool alias, bool empty) {
        auto pos = static_cast<std::size_t>(mark.pos);
        // A non-empty node claims its start offset, so name_nulls leaves alone an empty null whose
        // position is really another node's start.
        if (!empty) claimed_.insert(pos);
        bool anchored = !alias && anchor != YAML::NullAnchor;
        if (anchored) {
            n->set_anchor(pending_anchor_);
            anchors_[anchor] = n;
            pos = pending_anchor_pos_;
        }
        // The first node with no open collection becomes the root.
        if (stack_.empty()) {
            root = n;
            root_pos = pos;
            return;
        }
        Frame& f = stack_.back();
        if (f.node->is_map()) {
            // Map events alternate key then value, and the key waits in the frame. A block map
            // takes its indent from the column of its first key.
            if (!f.has_key) {
                f.key = n;
                f.key_pos = pos;
                f.has_key = true;
                if (!f.flow && f.indent < 0) f.indent = src_.column_of(pos);
                return;
            }
            // Each value compares its waiting key with every entry already added, so a map of n
            // keys costs about n*n/2 same_key calls.
            for (const auto& e : f.node->entries())
                if (same_key(*e.key, *f.key)) fail(mark, "the key '" + f.key->text() + "' appears twice in one map");
            // (the items of a merged list arrive later: check_merges looks at them)
            if (Node::is_merge_key(*f.key) && n->is_scalar()) fail(mark, "a merge key needs a map or a list of maps");
            f.node->add(f.key, n);
            f.has_key = false;
            // Flow entries and items get no slot, so comments inside flow collections are not
            // attached to them.
            if (!f.flow) slots.push_back({f.key_pos, f.node, f.node->entries().size() - 1, false});
        } else {
            f.node->push(n);
            if (!f.flow) slots.push_back({pos, f.node, f.node->items().size() - 1, true});
        }
    }

    const SourceText& src_;
    int documents_ = 0;
    std::vector<Frame> stack_;
    std::map<YAML::anchor_t, NodePtr> anchors_;
    std::vector<std::pair<NodePtr, std::size_t>> nulls_;
    std::unordered_set<std::size_t> claimed_;
    std::string pending_anchor_;
    std::size_t pending_anchor_pos_ = 0;
};

// A slot holds an index rather than a reference, so it stays valid while entries are appended.
Comments& comments_of(const Slot& s) {
    return s.container->is_map() ? s.container->entries()[s.index].comments : s.container->items()[s.index].comments;
}

bool inside(const std::vector<Span>& spans, std::size_t pos) {
    // Assumes the spans are sorted by begin. The last span starting at or before pos contains it
    // when pos is below that span's end.
    auto it = std::upper_bound(spans.begin(), spans.end(), pos, [](std::size_t p, const Span& s) { return p < s.begin; });
    return it != spans.begin() && pos < std::prev(it)->end;
}

// Comment and blank lines go before the first entry after them; a comment
// that ends a line goes with the last entry started before it.
void attach_comments(Document& doc, Builder& b, const SourceText& src) {
    // inside needs the spans sorted by begin, but they were recorded in event order.
    std::sort(b.opaque.begin(), b.opaque.end(), [](const Span& x, const Span& y) { return x.begin < y.begin; });
    auto comments = detail::find_comments(src, b.opaque);

    // Moves each item slot back from its content, over whitespace and whole comments, to the
    // nearest other character before it: the item's dash.
    for (auto& s : b.slots) {
        if (!s.find_dash) continue;
        std::size_t p = s.pos;
        while (p > 0) {
            --p;
            char c = src.at(p);
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
            auto it = std::upper_bound(comments.begin(), comments.end(), p,
                                       [](std::size_t q, const Span& sp) { return q < sp.begin; });
            if (it != comments.begin() && p < std::prev(it)->end) {
                p = std::prev(it)->begin;
                continue;
            }
            break;
        }
        s.pos = p;
    }
    // After sorting, upper_bound can find the first slot after a comment run, and stable_sort
    // keeps event order among slots at one offset.
    std::stable_sort(b.slots.begin(), b.slots.end(), [](const Slot& x, const Slot& y) { return x.pos < y.pos; });
    for (const auto& s : b.slots) comments_of(s).column = src.column_of(s.pos);

    // Every line before the root's line goes to the head, or every line when there is no root. The
    // text on the root's line before the root is kept in doc.start.
    std::size_t first_line = doc.root ? src.line_of(b.root_pos) : src.line_count();
    if (src.size() == 0) first_line = 0;
    for (std::size_t l = 0; l < first_line; ++l) doc.head.emplace_back(src.line(l));
    if (doc.root) doc.start = std::string(src.text().substr(src.line_start(first_line), b.root_pos - src.line_start(first_line)));

    std::vector<std::string> run;
    std::size_t run_pos = 0;
    auto flush_run = [&] {
        if (run.empty()) return;
        auto it = std::upper_bound(b.slots.begin(), b.slots.end(), run_pos,
                                   [](std::size_t p, const Slot& s) { return p < s.pos; });
        auto& target = it == b.slots.end() ? doc.tail : comments_of(*it).before;
        target.insert(target.end(), run.begin(), run.end());
        run.clear();
    };
    std::size_t ci = 0;
    // Collects runs of blank and whole-comment lines after the root's line and flushes each to the
    // first slot starting after it, or to the tail when none follows. A blank line inside a scalar
    // does not count as blank and ends the run.
    for (std::size_t l = first_line + 1; l < src.line_count(); ++l) {
        auto start = src.line_start(l);
        auto line = src.line(l);
        while (ci < comments.size() && comments[ci].end < start) ++ci;
        bool in_scalar = inside(b.opaque, start);
        auto ind = line.find_first_not_of(" \t");
        bool blank_line = ind == std::string_view::npos && !in_scalar;
        bool comment_line = ind != std::string_view::npos && ci < comments.size() && comments[ci].begin == start + ind;
        if (blank_line || comment_line) {
            if (run.empty()) run_pos = start;
            run.emplace_back(line);
            continue;
        }
        flush_run();
    }
    flush_run();

    // A comment that ends a line keeps its leading spaces. It joins the eol of the last slot
    // starting before it, or root_eol when it precedes every slot.
    for (const auto& c : comments) {
        auto line = src.line_of(c.begin);
        if (line < first_line) continue;
        auto start = src.line_start(line);
        auto ind = src.line(line).find_first_not_of(" \t");
        // Whole comment lines were handled above, but only for lines after the root's line; on the
        // root's line, every comment is treated as ending the line.
        if (line > first_line && start + ind == c.begin) continue;  // a whole comment line
        std::size_t b0 = c.begin;
        while (b0 > start && (src.at(b0 - 1) == ' ' || src.at(b0 - 1) == '\t')) --b0;
        std::string eol(src.text().substr(b0, c.end - b0));
        auto it = std::lower_bound(b.slots.begin(), b.slots.end(), c.begin,
                                   [](const Slot& s, std::size_t p) { return s.pos < p; });
        std::string& target = it == b.slots.begin() ? doc.root_eol : comments_of(*std::prev(it)).eol;
        target += eol;
    }
}

// Every merge key brings in a map or a list of maps.
void check_merges(const NodePtr& root) {
    // Visits each node once through a seen set, even shared and self-containing ones. It checks
    // the items of merged lists, which add could not, since those items arrive after the merge
    // entry is added.
    std::unordered_set<const Node*> seen;
    std::vector<const Node*> todo{root.get()};
    while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        if (!n || !n->is_collection() || !seen.insert(n).second) continue;
        for (const auto& e : n->entries()) {
            if (Node::is_merge_key(*e.key) && e.value->is_seq())
                for (const auto& it : e.value->items())
                    if (!it.value->is_map()) throw ParseError("a merge key needs a map or a list of maps");
            todo.push_back(e.key.get());
            todo.push_back(e.value.get());
        }
        for (const auto& it : n->items()) todo.push_back(it.value.get());
    }
}

std::string normalise(std::string_view text) {
    // Drops the three-byte prefix when it is present and turns each CR LF into LF, leaving a lone
    // CR in place. The parser's marks and SourceText then refer to the same text.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

}  // namespace

// Normalises the text and runs the parser over it with the builder; once parsing succeeds, it
// names nulls, checks merge keys and attaches comments.
Document read_document(std::string_view input) {
    std::string text = normalise(input);
    SourceText src(text);
    Builder b(src);
    std::istringstream in(text);
    try {
        YAML::Parser parser(in);
        // HandleNextDocument returns false after the last document; OnDocumentStart has already
        // refused a second one.
        while (parser.HandleNextDocument(b)) {
        }
    } catch (const YAML::Exception& e) {
        Document discard(std::move(b.root));  // cuts alias loops of the part already read
        throw ParseError("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) +
                         ": " + e.msg);
    } catch (...) {
        // Any other failure, such as the builder's own ParseError, also frees the partial tree
        // before passing on.
        Document discard(std::move(b.root));
        throw;
    }
    Document doc;
    doc.root = b.root;
    b.name_nulls();
    check_merges(doc.root);
    attach_comments(doc, b, src);
    return doc;
}

}  // namespace kel::yaml
