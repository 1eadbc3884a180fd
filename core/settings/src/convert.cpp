/*
 * Converts between YAML nodes and kel::Value records. to_value runs a ToValue walker that turns
 * scalars into typed values and maps into records, and fill resolves merge keys. The walker tracks
 * only the nodes on the current path, so a node reached inside itself throws CycleError while a
 * node shared by siblings converts normally. from_value and key_node build fresh trees. build_like
 * builds a replacement that keeps the kind and anchor of the node it replaces, and the tag for
 * texts and collections; it reads numbers out of texts with decimal_int and number_text.
 */
#include "kel/nested/convert.hpp"

#include <cctype>
#include <cmath>
#include <unordered_set>

#include "kel/json.hpp"
#include "kel/nested/errors.hpp"
#include "kel/nested/scalar.hpp"

namespace kel::yaml {
namespace {

std::string at_where(const std::string& where) { return where.empty() ? "" : " at " + where; }
// child("scan", "count") is "scan.count"; child("", "scan") is "scan".
std::string child(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

std::string trim(std::string_view s) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// "42", "+7", "-3": a decimal integer with an optional sign.
std::optional<std::int64_t> decimal_int(const std::string& s) {
    // An empty text or a lone sign has no digits and is refused. A leading '+' is stripped before
    // parse_int, so "+7" is read as "7".
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    return parse_int(s[0] == '+' ? s.substr(1) : s);
}

// "1.5", "-2", ".5", "1e3", "inf", "nan" (case ignored).
std::optional<double> number_text(const std::string& s) {
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the infinity and NaN spellings are matched without regard to case: "-Inf" gives
    // negative infinity, and a sign on "nan" is dropped. Every other text goes to parse_real
    // unchanged, in its original case.
    std::string body = lower;
    double sign = 1;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        sign = body[0] == '-' ? -1 : 1;
        body = body.substr(1);
    }
    if (body == "inf" || body == "infinity") return sign * INFINITY;
    if (body == "nan") return NAN;
    return parse_real(s);
}

struct ToValue {
    // Holds only the collections on the path being walked; each is erased on the way back out.
    std::unordered_set<const Node*> walking;

    Value operator()(const NodePtr& n, const std::string& where) {
        if (!n) return Value{};
        switch (n->kind()) {
            case Kind::Null: return Value{};
            case Kind::Bool: return n->as_bool();
            case Kind::Int:
                try {
                    // An integer out of the 64-bit range fails here, and the location is appended
                    // to its message.
                    return n->as_int();
                } catch (const ConvertError& e) {
                    throw ConvertError(std::string(e.what()) + at_where(where));
                }
            case Kind::Float: return n->as_real();
            case Kind::Text: return n->text();
            case Kind::Seq: {
                enter(*n, where);
                List l;
                std::size_t i = 0;
                // Items get where-texts by position, so the third item under "files" is "files.2".
                for (const auto& it : n->items()) l.push_back((*this)(it.value, child(where, std::to_string(i++))));
                walking.erase(n.get());
                return l;
            }
            case Kind::Map: {
                enter(*n, where);
                Map m;
                fill(*n, m, where);
                walking.erase(n.get());
                return m;
            }
        }
        return Value{};
    }

    void enter(const Node& n, const std::string& where) {
        if (!walking.insert(&n).second)
            throw CycleError("the node" + at_where(where) + " contains itself through an alias");
    }

    static std::string key_text(const Node& k, const std::string& where) {
        if (!k.is_scalar())
            throw ConvertError("a " + std::string(kind_name(k.kind())) + " is used as a map key" + at_where(where) +
                               "; records take scalar keys only");
        // Number and boolean keys become their written text: a key 1 becomes the record key "1".
        return k.text();
    }

    // Own entries in place, merged items where their merge key stands; an own
    // entry wins over a merged one, an earlier merged map over a later one.
    void fill(const Node& n, Map& m, const std::string& where) {
        // The first pass gathers every own key, so a merged value loses to an own entry even when
        // that entry comes after the merge key. Example: {<<: {x: 0, y: 2}, x: 1} gives y: 2 at
        // the merge key's place, then x: 1.
        std::unordered_set<std::string> own, seen;
        for (const auto& e : n.entries())
            if (!Node::is_merge_key(*e.key)) own.insert(key_text(*e.key, where));
        for (const auto& e : n.entries()) {
            if (Node::is_merge_key(*e.key)) {
                std::vector<NodePtr> sources;
                if (e.value->is_map()) sources.push_back(e.value);
                else
                    for (const auto& it : e.value->items()) sources.push_back(it.value);
                for (const auto& src : sources) {
                    // A source map needs its own enter because fill does not pass through
                    // operator(). A map that merges itself therefore throws CycleError, and the
                    // source's own merges are resolved by the recursive fill.
                    enter(*src, where);
                    Map merged;
                    fill(*src, merged, where);
                    walking.erase(src.get());
                    for (auto& [k, v] : merged)
                        if (!own.count(k) && !m.contains(k)) m.set(k, std::move(v));
                }
                continue;
            }
            std::string k = key_text(*e.key, where);
            // Only own keys are checked for duplicates; a key met again through a merge is
            // skipped, not refused.
            if (!seen.insert(k).second) throw ConvertError("the key '" + k + "' appears twice" + at_where(where));
            m.set(k, (*this)(e.value, child(where, k)));
        }
    }
};

}  // namespace

NodePtr key_node(const Value& k) {
    // A text "<<" is single-quoted so it cannot read back as a merge key; other texts stay plain
    // and are left to the writer to quote.
    if (k.is_text()) return Node::text(k.as_text(), k.as_text() == "<<" ? ScalarStyle::Single : ScalarStyle::Plain);
    if (k.is_int() || k.is_real() || k.is_bool() || k.is_null()) return from_value(k);
    throw ConvertError(std::string("a value of kind ") + k.kind_name() + " cannot be a map key");
}

NodePtr from_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return Node::null();
        case Value::Kind::Bool: return Node::boolean(v.as_bool());
        case Value::Kind::Int: return Node::integer(v.as_int());
        case Value::Kind::Real: return Node::real(v.as_real());
        case Value::Kind::Text: return Node::text(v.as_text());
        case Value::Kind::List: {
            auto n = Node::seq();
            for (const auto& item : v.as_list()) n->push(from_value(item));
            return n;
        }
        case Value::Kind::Map: {
            auto n = Node::map();
            for (const auto& [k, item] : v.as_map()) n->add(key_node(Value(k)), from_value(item));
            return n;
        }
        default:
            throw ConvertError(std::string("a value of kind ") + v.kind_name() + " cannot be written to a YAML document");
    }
}

Value to_value(const NodePtr& node, const std::string& where) { return ToValue{}(node, where); }

NodePtr build_like(const Node& old, const Value& v, const std::string& where) {
    auto refuse = [&](const std::string& why) -> ConvertError {
        return ConvertError("cannot write " + repr(v) + " over the " + kind_name(old.kind()) + at_where(where) +
                            (why.empty() ? "" : ": " + why));
    };
    NodePtr n;
    switch (old.kind()) {
        case Kind::Null:
            // A null has no kind to convert into, so every value is refused, null included.
            throw refuse("a null value takes no new value");
        case Kind::Text: {
            std::string t;
            if (v.is_text()) t = v.as_text();
            else if (v.is_int()) t = format_int(v.as_int());
            else if (v.is_real()) t = kel::format_real(v.as_real());
            else if (v.is_bool()) t = format_bool(v.as_bool());
            else throw refuse("");
            // Numbers and booleans are written as text, and the old quoting style carries over.
            n = Node::text(t, old.style());
            break;
        }
        case Kind::Int: {
            std::int64_t i = 0;
            if (v.is_int()) {
                i = v.as_int();
            } else if (v.is_real()) {
                double d = std::trunc(v.as_real());
                // The truncated value must lie in [-2^63, 2^63): 3.9 becomes 3, -2.5 becomes -2,
                // and 1e19 is refused.
                if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
                    throw refuse("no integer of 64 bits");
                i = static_cast<std::int64_t>(d);
            } else if (v.is_bool()) {
                i = v.as_bool() ? 1 : 0;
            } else if (v.is_text()) {
                // Surrounding blanks are trimmed, so " 42 " gives 42, while "4.0" and "0x10" are
                // refused as not decimal.
                auto parsed = decimal_int(trim(v.as_text()));
                if (!parsed) throw refuse("the text does not spell a decimal integer");
                i = *parsed;
            } else {
                throw refuse("");
            }
            n = Node::integer(i);
            break;
        }
        case Kind::Float: {
            double d = 0;
            if (v.is_number()) d = v.as_real();
            else if (v.is_bool()) d = v.as_bool() ? 1 : 0;
            else if (v.is_text()) {
                auto parsed = number_text(trim(v.as_text()));
                if (!parsed) throw refuse("the text does not spell a number");
                d = *parsed;
            } else {
                throw refuse("");
            }
            n = Node::real(d);
            break;
        }
        case Kind::Bool: {
            bool b = false;
            if (v.is_bool()) b = v.as_bool();
            else if (v.is_int() && (v.as_int() == 0 || v.as_int() == 1)) b = v.as_int() == 1;
            else if (v.is_text() && parse_bool(v.as_text())) b = *parse_bool(v.as_text());
            else throw refuse("a boolean takes true, false, 0 or 1");
            n = Node::boolean(b);
            break;
        }
        case Kind::Map:
            if (!v.is_map()) throw refuse("");
            // A collection is replaced by a whole new tree built from v; only the old flow flag is
            // kept, not the old entries' comments or styles.
            n = from_value(v);
            n->set_flow(old.flow());
            break;
        case Kind::Seq:
            if (!v.is_list()) throw refuse("");
            n = from_value(v);
            n->set_flow(old.flow());
            break;
    }
    n->set_anchor(old.anchor());
    // The anchor always carries over, so the written anchor name stays the same. The tag is copied
    // only for texts and collections, so a replaced number or boolean loses its tag.
    if (old.kind() == Kind::Text || old.is_collection()) n->set_tag(old.tag());
    return n;
}

}  // namespace kel::yaml
