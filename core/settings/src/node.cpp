/*
 * Defines the nodes of the YAML tree. A scalar keeps its value as written text, with its style and
 * tag, and converts on demand. Maps keep ordered key-value entries and sequences keep items, each
 * entry or item with room for comments. Looking up a key compares a Value with the scalar keys by
 * kind and parsed value. It then searches the maps brought in by merge keys, depth first in
 * written order, and refuses merge loops.
 */
#include "kel/nested/node.hpp"

#include <algorithm>

#include "kel/nested/errors.hpp"
#include "kel/nested/scalar.hpp"

namespace kel::yaml {

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Null: return "null";
        case Kind::Bool: return "boolean";
        case Kind::Int: return "integer";
        case Kind::Float: return "float";
        case Kind::Text: return "text";
        case Kind::Map: return "map";
        case Kind::Seq: return "sequence";
    }
    return "?";
}

// Every scalar stores text. The typed factories below store the formatted form, and the as_
// methods parse it back.
NodePtr Node::scalar(Kind kind, std::string text, ScalarStyle style) {
    auto n = std::make_shared<Node>();
    n->kind_ = kind;
    n->text_ = std::move(text);
    n->style_ = style;
    return n;
}
// null() writes the word null; a null read from an empty place in a source has empty text instead.
NodePtr Node::null() { return scalar(Kind::Null, "null"); }
NodePtr Node::text(std::string t, ScalarStyle style) { return scalar(Kind::Text, std::move(t), style); }
NodePtr Node::boolean(bool b) { return scalar(Kind::Bool, format_bool(b)); }
NodePtr Node::integer(std::int64_t i) { return scalar(Kind::Int, format_int(i)); }
NodePtr Node::real(double d) { return scalar(Kind::Float, format_real(d)); }
NodePtr Node::map(bool flow) {
    auto n = std::make_shared<Node>();
    n->kind_ = Kind::Map;
    n->flow_ = flow;
    return n;
}
NodePtr Node::seq(bool flow) {
    auto n = std::make_shared<Node>();
    n->kind_ = Kind::Seq;
    n->flow_ = flow;
    return n;
}

void Node::set_block(std::string chomp, std::vector<std::string> lines) {
    block_chomp_ = std::move(chomp);
    block_lines_ = std::move(lines);
    has_block_source_ = true;
}

bool Node::as_bool() const {
    // Conversion works only for the matching kind, so a Text node holding true throws ConvertError
    // even though its text would parse.
    auto b = kind_ == Kind::Bool ? parse_bool(text_) : std::nullopt;
    if (!b) throw ConvertError("'" + text_ + "' is not a boolean");
    return *b;
}

std::int64_t Node::as_int() const {
    auto i = kind_ == Kind::Int ? parse_int(text_) : std::nullopt;
    if (!i) throw ConvertError("'" + text_ + "' is not an integer of 64 bits");
    return *i;
}

double Node::as_real() const {
    auto d = kind_ == Kind::Float ? parse_real(text_) : std::nullopt;
    if (!d) throw ConvertError("'" + text_ + "' is not a float");
    return *d;
}

bool Node::is_merge_key(const Node& key) {
    // Only a plain, untagged "<<" text is a merge key; a quoted or tagged "<<" is an ordinary key.
    return key.kind_ == Kind::Text && key.style_ == ScalarStyle::Plain && key.tag_.empty() && key.text_ == "<<";
}

// Kinds must agree and numbers compare by parsed value, so a Value of 1 matches an integer key but
// never a float key of 1.0. A text key never matches a merge key.
bool Node::key_matches(const Node& key, const Value& k) {
    if (!key.is_scalar()) return false;
    switch (k.kind()) {
        case Value::Kind::Text:
            return key.kind_ == Kind::Text && key.text_ == k.as_text() && !is_merge_key(key);
        case Value::Kind::Int: {
            auto i = key.kind_ == Kind::Int ? parse_int(key.text_) : std::nullopt;
            return i && *i == k.as_int();
        }
        case Value::Kind::Real: {
            auto d = key.kind_ == Kind::Float ? parse_real(key.text_) : std::nullopt;
            return d && *d == k.as_real();
        }
        case Value::Kind::Bool: {
            auto b = key.kind_ == Kind::Bool ? parse_bool(key.text_) : std::nullopt;
            return b && *b == k.as_bool();
        }
        case Value::Kind::Null:
            return key.kind_ == Kind::Null;
        default:
            return false;
    }
}

// Searches only the map's own entries, in order, so the first match wins. Returns -1 when nothing
// matches.
std::ptrdiff_t Node::find_own(const Value& key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (key_matches(*entries_[i].key, key)) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

namespace {

// An own key wins over anything merged. After that, each merge key's map, or each map in its list,
// is searched in written order, and the first hit is returned. `walking` holds the maps on the
// current chain, so reaching one of them again throws CycleError instead of recursing forever.
NodePtr lookup_in(const Node& m, const Value& key, std::vector<const Node*>& walking) {
    if (std::find(walking.begin(), walking.end(), &m) != walking.end())
        throw CycleError("a merge key brings a map into itself");
    auto pos = m.find_own(key);
    if (pos >= 0) return m.entries()[static_cast<std::size_t>(pos)].value;
    // The map is pushed only after its own search and popped on every return, so a map merged
    // along two separate branches does not count as a cycle.
    walking.push_back(&m);
    for (const auto& e : m.entries()) {
        if (!Node::is_merge_key(*e.key)) continue;
        std::vector<NodePtr> sources;
        if (e.value->is_map()) {
            sources.push_back(e.value);
        } else if (e.value->is_seq()) {
            for (const auto& it : e.value->items()) sources.push_back(it.value);
        }
        for (const auto& src : sources) {
            if (!src->is_map()) continue;
            if (auto found = lookup_in(*src, key, walking)) {
                walking.pop_back();
                return found;
            }
        }
    }
    walking.pop_back();
    return nullptr;
}

}  // namespace

NodePtr Node::lookup(const Value& key) const {
    std::vector<const Node*> walking;
    return lookup_in(*this, key, walking);
}

void Node::add(NodePtr key, NodePtr value) { entries_.push_back(Entry{std::move(key), std::move(value), {}}); }

// Position -1 is the last item. With 3 items, -3 gives 0, while 3 and -4 throw PathError.
NodePtr Node::item(std::int64_t pos) const {
    auto n = static_cast<std::int64_t>(items_.size());
    std::int64_t at = pos < 0 ? pos + n : pos;
    if (at < 0 || at >= n)
        throw PathError("position " + std::to_string(pos) + " is outside a sequence of " + std::to_string(n) +
                        " items");
    return items_[static_cast<std::size_t>(at)].value;
}

void Node::push(NodePtr value) { items_.push_back(Item{std::move(value), {}}); }

}  // namespace kel::yaml
