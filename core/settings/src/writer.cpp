// Writing a document: block layout with the configured indentation, flow
// collections on one line, anchors where a shared node is first written and
// aliases after, comments where they were read.
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kel/nested/document.hpp"
#include "kel/nested/scalar.hpp"

namespace kel::yaml {
namespace {

// A negative count gives an empty string, so a column that works out below zero adds no
// indentation.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(n > 0 ? n : 0), ' '); }

// Only a non-flow, non-empty map or sequence is laid out as a block; an empty one goes through
// flow() and is written as {} or [], which block layout cannot show.
bool is_block_collection(const Node& n) {
    return !n.flow() && ((n.is_map() && !n.entries().empty()) || (n.is_seq() && !n.items().empty()));
}

// Text is refused when it is empty, starts with a newline, or holds a control character other than
// newline and tab, or DEL. For example "\nabc" is refused, and such text falls back to a quoted
// form.
bool literal_safe(std::string_view t) {
    for (unsigned char c : t)
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return false;
    return !t.empty() && t.front() != '\n';
}

// A node read from a block scalar keeps its source lines whatever its text is. Otherwise the text
// must pass literal_safe.
bool is_block_scalar(const Node& n) {
    if (n.kind() != Kind::Text || (n.style() != ScalarStyle::Literal && n.style() != ScalarStyle::Folded)) return false;
    return n.has_block_source() || literal_safe(n.text());
}

class Writer {
public:
    // Every anchor already in the tree goes into `used`, so a generated name never takes one of
    // them. Nodes are visited in first-reach order: an existing anchor is kept, and a node reached
    // from more than one parent gets the next free idNNN. For example, if "id001" is already an
    // anchor, the first shared node gets "id002".
    Writer(const Document& doc, const Layout& layout) : doc_(doc), L_(layout) {
        count(doc.root);
        std::set<std::string> used;
        for (const auto& [n, c] : refs_)
            if (!n->anchor().empty()) used.insert(n->anchor());
        int next = 1;
        order_.clear();
        walk_order(doc.root);
        for (const Node* n : order_) {
            if (!n->anchor().empty()) {
                names_[n] = n->anchor();
            } else if (refs_[n] > 1) {
                std::string name;
                do {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "id%03d", next++);
                    name = buf;
                } while (used.count(name));
                used.insert(name);
                names_[n] = name;
            }
        }
        used_ = std::move(used);
    }

    // Each pass rewrites the whole document. The first clash found renames the aliased node to
    // base_2, base_3, and so on, taking the first unused name, and the pass is repeated. For
    // example, if two nodes are both anchored "a", the second one rebinds "a", so a later alias to
    // the first makes the first "a_2".
    std::string run() {
        // An alias always names the latest node defined under its name: a
        // name that another node takes in between is given a fresh name.
        for (;;) {
            // document() appends to out_, and emitted_ and bound_ decide between an alias and a
            // definition, so every pass must start from empty state.
            out_.clear();
            comment_limit_ = -1;
            emitted_.clear();
            bound_.clear();
            clash_ = nullptr;
            document();
            if (!clash_) return out_;
            std::string base = names_[clash_];
            for (int k = 2;; ++k) {
                std::string name = base + "_" + std::to_string(k);
                if (!used_.count(name)) {
                    used_.insert(name);
                    names_[clash_] = name;
                    break;
                }
            }
        }
    }

private:
    // The reference count rises on every reach, but children are visited only on the first reach.
    // A shared subtree is therefore counted once per parent, and a cycle ends.
    void count(const NodePtr& n) {
        if (!n) return;
        if (++refs_[n.get()] > 1) return;
        for (const auto& e : n->entries()) {
            count(e.key);
            count(e.value);
        }
        for (const auto& it : n->items()) count(it.value);
    }
    // This is a preorder walk with keys before values, so generated numbers follow the order in
    // which nodes are first reached.
    void walk_order(const NodePtr& n) {
        if (!n || seen_.count(n.get())) return;
        seen_.insert(n.get());
        order_.push_back(n.get());
        for (const auto& e : n->entries()) {
            walk_order(e.key);
            walk_order(e.value);
        }
        for (const auto& it : n->items()) walk_order(it.value);
    }

    bool is_alias(const Node& n) const { return emitted_.count(&n) != 0; }
    // A clash is an alias whose name is not yet bound, or is bound now to another node. Only the
    // first clash of a pass is kept.
    std::string alias(const Node& n) {
        const std::string& name = names_[&n];
        auto it = bound_.find(name);
        if ((it == bound_.end() || it->second != &n) && !clash_) clash_ = &n;
        return "*" + name;
    }
    // Anchor and tag of a node written for the first time.
    std::string props(const Node& n) {
        // The node is marked emitted before its children are written, so a node that contains
        // itself is written as an alias inside itself. bound_ moves the name to this node.
        emitted_.insert(&n);
        std::string p;
        auto it = names_.find(&n);
        if (it != names_.end()) {
            bound_[it->second] = &n;
            p = "&" + it->second;
        }
        if (!n.tag().empty()) p += (p.empty() ? "" : " ") + n.tag();
        return p;
    }
    static std::string with_space(const std::string& p) { return p.empty() ? "" : p + " "; }

    // A tagged plain scalar with source text is written verbatim. With keep_quotes, a non-block
    // scalar wants its own style; otherwise it wants plain when plain_safe allows. A scalar
    // refused as plain becomes double-quoted if it was double-quoted or single_safe refuses it,
    // and single-quoted otherwise. When the chosen style is the one that was read, the source is
    // reused, which keeps its escapes.
    std::string text_form(const Node& n, bool in_flow, bool as_key) const {
        const std::string& t = n.text();
        ScalarStyle style = n.style();
        bool block = style == ScalarStyle::Literal || style == ScalarStyle::Folded;
        if (!n.tag().empty() && style == ScalarStyle::Plain && !n.source().empty()) return n.source();
        ScalarStyle want = L_.keep_quotes && !block ? style : ScalarStyle::Plain;
        if (want == ScalarStyle::Plain) {
            if (plain_safe(t, in_flow, as_key)) return t;
            want = style == ScalarStyle::Double || !single_safe(t) ? ScalarStyle::Double : ScalarStyle::Single;
        }
        if (want == ScalarStyle::Single && !single_safe(t)) want = ScalarStyle::Double;
        if (want == style && !n.source().empty()) return n.source();
        return want == ScalarStyle::Single ? single_quoted(t) : double_quoted(t);
    }

    std::string scalar_form(const Node& n, bool in_flow, bool as_key) const {
        switch (n.kind()) {
            case Kind::Text:
                return text_form(n, in_flow, as_key);
            case Kind::Null:
                // An empty null in flow or as a key is written "null", since nothing there would
                // not read back as a null. As a block value it stays empty.
                return n.text().empty() && (in_flow || as_key) ? "null" : n.text();
            default:
                if (n.style() == ScalarStyle::Plain) return n.text();
                return n.source().empty() ? double_quoted(n.text()) : n.source();
        }
    }

    // Any node on one line.
    std::string flow(const NodePtr& n, bool as_key = false) {
        // An alias used as a key gets a trailing space, because a colon right after it would read
        // as part of the alias name.
        if (is_alias(*n)) return alias(*n) + (as_key ? " " : "");
        std::string p = with_space(props(*n));
        if (n->is_map()) {
            std::string s = p + "{";
            bool first = true;
            for (const auto& e : n->entries()) {
                s += first ? "" : ", ";
                first = false;
                s += key(e.key, true) + ": " + flow(e.value);
            }
            return s + "}";
        }
        if (n->is_seq()) {
            std::string s = p + "[";
            bool first = true;
            for (const auto& it : n->items()) {
                s += first ? "" : ", ";
                first = false;
                s += flow(it.value);
            }
            return s + "]";
        }
        return p + scalar_form(*n, true, as_key);
    }

    std::string key(const NodePtr& k, bool in_flow) {
        // A merge key is written as a bare "<<" only when it has no anchor and no generated name.
        // Otherwise it takes the normal path, so its anchor or alias is kept.
        if (Node::is_merge_key(*k) && !is_alias(*k) && k->anchor().empty() && !names_.count(k.get())) {
            emitted_.insert(k.get());
            return "<<";
        }
        if (is_alias(*k)) return alias(*k) + " ";
        if (k->is_collection()) return flow(k, true);
        std::string p = with_space(props(*k));
        return p + scalar_form(*k, in_flow, true);
    }

    // Without block source, chomping comes from trailing newlines: none gives "-", exactly one
    // gives clip (no sign), and two or more give "+". For example, "a\nb\n\n" drops one newline
    // and then keeps the rest, giving "+" with the lines "a", "b" and "". Empty text gives "|-"
    // and no lines.
    void block_scalar(const Node& n, const std::string& head, int parent_col, int content_col,
                      const std::string& eol) {
        std::string chomp;
        std::vector<std::string> lines;
        char indicator = '|';
        if (n.has_block_source()) {
            indicator = n.style() == ScalarStyle::Folded ? '>' : '|';
            chomp = n.block_chomp();
            lines = n.block_lines();
        } else {
            std::string_view t = n.text();
            if (t.empty()) {
                chomp = "-";
            } else if (t.back() != '\n') {
                chomp = "-";
            } else {
                t.remove_suffix(1);
                if (!t.empty() && t.back() == '\n') chomp = "+";
            }
            if (!n.text().empty()) {
                std::size_t b = 0;
                for (;;) {
                    auto e = t.find('\n', b);
                    lines.emplace_back(t.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
                    if (e == std::string_view::npos) break;
                    b = e + 1;
                }
            }
        }
        std::string digit;
        // When the first line starts with a space, its indentation cannot be detected, so the
        // indentation is stated as a digit. For example, a value at column 2 with map_indent 2
        // gets "|2".
        if (!lines.empty() && !lines[0].empty() && lines[0][0] == ' ') digit = std::to_string(content_col - parent_col);
        out_ += head + indicator + digit + chomp + eol + "\n";
        // Empty lines are written without indentation.
        for (const auto& l : lines) out_ += l.empty() ? "\n" : spaces(content_col) + l + "\n";
        // A line indented as deep as the content would read back as part of it.
        comment_limit_ = parent_col;
    }

    // What follows "key:" of an entry at column `col`.
    void map_value(const NodePtr& v, int col, const std::string& eol) {
        // An alias and a scalar stay on the key's line. A block collection puts only its
        // properties and the end-of-line comment there, and its contents start below at col +
        // map_indent (for a map) or col + seq_dash_offset (for a sequence).
        if (is_alias(*v)) {
            out_ += " " + alias(*v) + eol + "\n";
            return;
        }
        if (is_block_collection(*v)) {
            std::string p = props(*v);
            out_ += (p.empty() ? "" : " " + p) + eol + "\n";
            if (v->is_map()) block_map(*v, col + L_.map_indent, false);
            else block_seq(*v, col + L_.seq_dash_offset, false);
        } else if (is_block_scalar(*v)) {
            block_scalar(*v, " " + with_space(props(*v)), col, col + L_.map_indent, eol);
        } else if (v->is_null() && v->text().empty()) {
            std::string p = props(*v);
            out_ += (p.empty() ? "" : " " + p) + eol + "\n";
        } else {
            out_ += " " + flow(v) + eol + "\n";
        }
    }

    // What follows the dash of an item at column `dash`.
    void seq_item(const NodePtr& v, int dash, const std::string& eol) {
        // The content column is dash + seq_indent − seq_dash_offset, kept at least two columns
        // past the dash. For example, with dash 2, seq_indent 4 and seq_dash_offset 2, the content
        // sits at column 4 and there is one space after the dash.
        int content = dash + (L_.seq_indent - L_.seq_dash_offset);
        if (content < dash + 2) content = dash + 2;
        std::string pad = spaces(content - dash - 1);
        if (is_alias(*v)) {
            out_ += pad + alias(*v) + eol + "\n";
            return;
        }
        if (is_block_collection(*v)) {
            std::string p = props(*v);
            // is_block_collection guarantees at least one entry or item, so front() exists.
            bool first_has_comments = v->is_map() ? !v->entries().front().comments.before.empty()
                                                  : !v->items().front().comments.before.empty();
            // The first entry shares the dash's line, as in "- a: 1", only when there are no
            // properties, no end-of-line comment and no comment lines before that entry.
            bool inline_first = p.empty() && eol.empty() && !first_has_comments;
            if (inline_first) out_ += pad;
            else out_ += (p.empty() ? "" : pad + p) + eol + "\n";
            if (v->is_map()) block_map(*v, content, inline_first);
            else block_seq(*v, content, inline_first);
        } else if (is_block_scalar(*v)) {
            block_scalar(*v, pad + with_space(props(*v)), dash, content, eol);
        } else if (v->is_null() && v->text().empty()) {
            std::string p = props(*v);
            out_ += (p.empty() ? "" : pad + p) + eol + "\n";
        } else {
            out_ += pad + flow(v) + eol + "\n";
        }
    }

    // Comment and blank lines before an entry now at column `col` that stood at
    // column `was` (-1: unknown): they move with the entry, and never as deep
    // as the content of a block scalar just written.
    void lines(const std::vector<std::string>& ls, int col = 0, int was = -1) {
        // Comment lines shift by as much as their entry moved. For example, a comment read at
        // column 4 before an entry that moved from 4 to 2 is written at column 2. A blank line is
        // kept as read unless comment_limit_ caps it, and then it becomes that many spaces.
        const int shift = was < 0 ? 0 : col - was;
        for (const auto& l : ls) {
            auto ind = l.find_first_not_of(' ');
            bool blank = l.find_first_not_of(" \t") == std::string::npos;
            int at = blank ? static_cast<int>(l.size()) : static_cast<int>(ind) + shift;
            if (comment_limit_ >= 0 && at > comment_limit_) at = comment_limit_;
            if (at < 0) at = 0;
            out_ += blank ? (at == static_cast<int>(l.size()) ? l : spaces(at)) : spaces(at) + l.substr(ind);
            out_ += "\n";
        }
    }

    // For an inline first entry, seq_item has already written the padding, so its comments and
    // indentation are skipped. comment_limit_ is reset after the comments, since the entry's own
    // line ends the reach of an earlier block scalar.
    void block_map(const Node& m, int col, bool inline_first) {
        bool first = true;
        for (const auto& e : m.entries()) {
            if (!(first && inline_first)) {
                lines(e.comments.before, col, e.comments.column);
                out_ += spaces(col);
            }
            comment_limit_ = -1;
            first = false;
            out_ += key(e.key, false) + ":";
            map_value(e.value, col, e.comments.eol);
        }
    }

    // This follows the same pattern as block_map, with the dash written at the given column.
    void block_seq(const Node& s, int dash, bool inline_first) {
        bool first = true;
        for (const auto& it : s.items()) {
            if (!(first && inline_first)) {
                lines(it.comments.before, dash, it.comments.column);
                out_ += spaces(dash);
            }
            comment_limit_ = -1;
            first = false;
            out_ += "-";
            seq_item(it.value, dash, it.comments.eol);
        }
    }

    // The head lines come first, then doc_.start as stored, then the root, then the tail lines. A
    // block-collection root gets a line of its own for its properties and end-of-line comment only
    // when either of them is present.
    void document() {
        lines(doc_.head);
        if (const auto& root = doc_.root) {
            out_ += doc_.start;
            if (is_block_collection(*root)) {
                std::string p = props(*root);
                if (!p.empty() || !doc_.root_eol.empty()) out_ += p + doc_.root_eol + "\n";
                if (root->is_map()) block_map(*root, 0, false);
                else block_seq(*root, L_.seq_dash_offset, false);
            } else if (is_block_scalar(*root)) {
                block_scalar(*root, with_space(props(*root)), 0, L_.map_indent, doc_.root_eol);
            } else if (root->is_null() && root->text().empty()) {
                out_ += props(*root) + doc_.root_eol + "\n";
            } else {
                out_ += flow(root) + doc_.root_eol + "\n";
            }
        }
        lines(doc_.tail);
    }

    const Document& doc_;
    const Layout& L_;
    // The count of parents per node; a count above 1 makes a node shared.
    std::unordered_map<const Node*, int> refs_;
    std::unordered_set<const Node*> seen_;
    std::vector<const Node*> order_;
    std::unordered_map<const Node*, std::string> names_;
    // Every name taken, existing anchors and generated names alike, across all passes.
    std::set<std::string> used_;
    std::unordered_set<const Node*> emitted_;
    // Per pass, each name is bound to the node most recently defined under it.
    std::unordered_map<std::string, const Node*> bound_;
    const Node* clash_ = nullptr;
    int comment_limit_ = -1;  // deepest column a comment line may take now; -1: any
    std::string out_;
};

}  // namespace

// Each call builds a new Writer, so no naming or pass state carries over between documents.
std::string write_document(const Document& doc, const Layout& layout) { return Writer(doc, layout).run(); }

}  // namespace kel::yaml
