/*
 * Reads and writes values by key path, a list of keys taken one level at a time. getFromDict walks
 * either a node tree, where map keys are also found through merge keys, or a plain Value tree;
 * sequence, list and text positions may count from the end. Both report a path that cannot be
 * followed as PathError naming the whole path. setToDict walks maps only, builds the missing maps
 * in one piece, and changes an existing value by replacing every reference to its node, so an
 * anchored value and its aliases change together.
 */
#include "kel/nested/key_path.hpp"

#include <unordered_set>

#include "kel/nested/convert.hpp"
#include "kel/nested/errors.hpp"

namespace kel {

using yaml::Kind;
using yaml::Node;
using yaml::NodePtr;

// Text keys are written as they are and other keys through repr, joined by dots; the empty path
// reads <root>.
std::string key_path_text(const KeyPath& keys) {
    if (keys.empty()) return "<root>";
    std::string s;
    for (const auto& k : keys) {
        if (!s.empty()) s += '.';
        s += k.is_text() ? k.as_text() : repr(k);
    }
    return s;
}

namespace {

// "an integer", "a text".
std::string a(const std::string& noun) {
    // The article depends only on the first letter: "integer" gives "an integer" and "map" gives
    // "a map".
    bool vowel = !noun.empty() && std::string_view("aeiou").find(noun[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + noun;
}

KeyPath prefix(const KeyPath& keys, std::size_t n) { return KeyPath(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n)); }

std::string place(const KeyPath& keys, std::size_t n) {
    // Names the container reached after n keys. With no key taken it is the root; otherwise it is
    // the quoted prefix, so n = 2 on db.hosts.0 gives 'db.hosts'.
    return n == 0 ? "the root" : "'" + key_path_text(prefix(keys, n)) + "'";
}

// The character (code point) of UTF-8 text `t` at position `pos`.
std::string char_at(const std::string& t, std::int64_t pos) {
    // Splits the text into code points by lead byte: 0xF0 and above starts four bytes, 0xE0 three,
    // 0xC0 two, and any other byte one. Positions count these pieces, not bytes.
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < t.size();) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(t[i]);
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        chars.push_back(t.substr(i, len));
        i += len;
    }
    auto n = static_cast<std::int64_t>(chars.size());
    // Negative positions count from the end. In a text of 3 characters, -1 gives 2, while -4 and 3
    // fall outside and throw.
    std::int64_t at = pos < 0 ? pos + n : pos;
    if (at < 0 || at >= n)
        throw yaml::PathError("position " + std::to_string(pos) + " is outside a text of " + std::to_string(n) +
                              " characters");
    return chars[static_cast<std::size_t>(at)];
}

[[noreturn]] void step_failed(const KeyPath& keys, std::size_t, const std::string& why) {
    throw yaml::PathError("cannot read key path " + key_path_text(keys) + ": " + why);
}

}  // namespace

// A missing map key gives nullptr rather than an error, even when more keys follow, and so does a
// null found at the end of the path. Anything that cannot be stepped into throws PathError. A text
// step yields a new one-character text node that belongs to no document.
NodePtr getFromDict(const NodePtr& d, const KeyPath& keys) {
    NodePtr cur = d;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Value& key = keys[i];
        if (!cur) step_failed(keys, i, "the document is empty");
        try {
            if (cur->is_map()) {
                cur = cur->lookup(key);
                if (!cur) return nullptr;
            } else if (cur->is_seq()) {
                if (!key.is_int()) step_failed(keys, i, place(keys, i) + " is a sequence; " + repr(key) + " is no position");
                try {
                    cur = cur->item(key.as_int());
                } catch (const yaml::PathError& e) {
                    step_failed(keys, i, e.what());
                }
            } else if (cur->kind() == Kind::Text) {
                if (!key.is_int()) step_failed(keys, i, place(keys, i) + " is a text; " + repr(key) + " is no position");
                try {
                    cur = Node::text(char_at(cur->text(), key.as_int()));
                } catch (const yaml::PathError& e) {
                    step_failed(keys, i, e.what());
                }
            } else {
                step_failed(keys, i, place(keys, i) + " holds " + (cur->is_null() ? "null" : a(yaml::kind_name(cur->kind()))) +
                                         ", not a map");
            }
        } catch (const yaml::PathError&) {
            // A PathError raised above already names the path, so it passes on unchanged. Any
            // other yaml::Error, for example from lookup, is wrapped with the path.
            throw;
        } catch (const yaml::Error& e) {
            step_failed(keys, i, e.what());
        }
    }
    return cur && cur->is_null() ? nullptr : cur;
}

// Performs the same walk over a plain Value tree. In a map, a key that is not text or is missing
// gives a default Value instead of throwing. Bad list or text positions, and scalars in the way,
// throw PathError.
Value getFromDict(const Value& d, const KeyPath& keys) {
    const Value* cur = &d;
    // Holds the one-character Value of a text step so that `cur` can point at it. It lives until
    // the return, so *cur is still valid there.
    Value text_char;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const Value& key = keys[i];
        if (cur->is_map()) {
            if (!key.is_text()) return Value{};
            cur = cur->as_map().find(key.as_text());
            if (!cur) return Value{};
        } else if (cur->is_list()) {
            if (!key.is_int()) step_failed(keys, i, place(keys, i) + " is a list; " + repr(key) + " is no position");
            auto n = static_cast<std::int64_t>(cur->as_list().size());
            std::int64_t at = key.as_int() < 0 ? key.as_int() + n : key.as_int();
            if (at < 0 || at >= n)
                step_failed(keys, i, "position " + std::to_string(key.as_int()) + " is outside a list of " +
                                         std::to_string(n) + " items");
            cur = &cur->as_list()[static_cast<std::size_t>(at)];
        } else if (cur->is_text()) {
            if (!key.is_int()) step_failed(keys, i, place(keys, i) + " is a text; " + repr(key) + " is no position");
            try {
                text_char = Value(char_at(cur->as_text(), key.as_int()));
            } catch (const yaml::PathError& e) {
                step_failed(keys, i, e.what());
            }
            cur = &text_char;
        } else {
            step_failed(keys, i, place(keys, i) + " holds " + (cur->is_null() ? "null" : a(cur->kind_name())) + ", not a map");
        }
    }
    return *cur;
}

namespace {

// The walk of update_aliased_scalar: every map key, own map value and sequence
// item that is `ref` becomes `nv`; gives how many places changed. A collection
// already being walked (a node that contains itself through an alias) is not
// entered again.
std::size_t recurse(const NodePtr& d, const NodePtr& ref, const NodePtr& nv, std::unordered_set<const Node*>& walking) {
    // Only collections are walked. If insert fails, `d` is already on the current path, so a node
    // that contains itself through an alias adds 0 instead of recursing forever.
    if (!d->is_collection() || !walking.insert(d.get()).second) return 0;
    std::size_t replaced = 0;
    auto put = [&](NodePtr& slot) {
        slot = nv;
        ++replaced;
    };
    if (d->is_map()) {
        auto& entries = d->entries();
        std::vector<std::size_t> key_positions;
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].key == ref) key_positions.push_back(i);
        for (auto i : key_positions) put(entries[i].key);  // same place, same value
        for (auto& e : entries) {
            if (Node::is_merge_key(*e.key)) {
                // Merged maps are walked where they are written; only the
                // reference to them is replaced here.
                if (e.value == ref) put(e.value);
                else if (e.value->is_seq())
                    for (auto& it : e.value->items())
                        if (it.value == ref) put(it.value);
                continue;
            }
            if (e.value == ref) put(e.value);
            else replaced += recurse(e.value, ref, nv, walking);
        }
    } else {
        for (auto& it : d->items()) {
            if (it.value == ref) put(it.value);
            else replaced += recurse(it.value, ref, nv, walking);
        }
    }
    // The node is removed on the way out. A node shared by two branches without a loop is
    // therefore walked in each, and every place in it is counted.
    walking.erase(d.get());
    return replaced;
}

// Replaces `obj` everywhere in `data`; gives how many places changed.
std::size_t update_at(const NodePtr& data, const NodePtr& obj, const Value& val, const std::string& where) {
    // The replacement is built once, and that same pointer goes into every place, so the aliases
    // of the old node still share one node afterwards.
    if (!obj) throw yaml::PathError("no node to replace" + (where.empty() ? "" : " at " + where));
    NodePtr nv = yaml::build_like(*obj, val, where);
    if (!data) return 0;
    std::unordered_set<const Node*> walking;
    return recurse(data, obj, nv, walking);
}

}  // namespace

// Writes `value` at the path and makes missing maps on the way. Unlike reading, every container
// met must be a map; sequences and texts are never stepped into.
void setToDict(const NodePtr& dd, const KeyPath& keys, const Value& value) {
    if (keys.empty()) throw yaml::PathError("cannot write at an empty key path");
    const std::string path = key_path_text(keys);
    NodePtr cur = dd;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!cur || !cur->is_map()) {
            std::string what = !cur ? "nothing (an empty document)"
                               : cur->is_null() ? "null"
                                                : a(yaml::kind_name(cur->kind()));
            throw yaml::PathError("cannot write key path " + path + ": " + place(keys, i) + " holds " + what +
                                  ", not a map");
        }
        NodePtr found;
        try {
            found = cur->lookup(keys[i]);
        } catch (const yaml::Error& e) {
            throw yaml::PathError("cannot write key path " + path + ": " + e.what());
        }
        if (!found) {
            // Build the missing maps and the value first, then attach them.
            NodePtr tail = yaml::from_value(value);
            // Builds from the innermost key outward. For a.b.c where only a exists, the failure is
            // at i = 1, tail becomes {c: value}, and b is then added under a. Because cur->add
            // comes last, a failure while building leaves the document unchanged.
            for (std::size_t j = keys.size() - 1; j > i; --j) {
                auto m = Node::map();
                m->add(yaml::key_node(keys[j]), tail);
                tail = m;
            }
            cur->add(yaml::key_node(keys[i]), tail);
            return;
        }
        // At the last key, the found node is replaced throughout the document from `dd`, not only
        // under `cur`, so every alias of it changes too.
        if (i + 1 == keys.size()) {
            // A value that only a merge key brings in from a map written in
            // place under it ("<<: {host: x}") has no place of its own to change.
            if (update_at(dd, found, value, path) == 0)
                throw yaml::PathError("cannot write key path " + path +
                                      ": its value comes from a map written under a merge key ('<<'), which has no "
                                      "place of its own to change; nothing was changed");
            return;
        }
        // A key found through a merge key is entered like any other, so a write below it changes
        // the merged map that every map merging it shares.
        cur = found;
    }
}

void update_aliased_scalar(const NodePtr& data, const NodePtr& obj, const Value& val) { update_at(data, obj, val, ""); }

}  // namespace kel
