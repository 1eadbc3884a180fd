#pragma once
// Between document nodes and kel::Value records.
#include <string>

#include "kel/nested/node.hpp"
#include "kel/value.hpp"

namespace kel::yaml {

// A new node tree for `v` (block style, plain scalars; empty collections
// flow). Throws ConvertError for bytes and arrays.
NodePtr from_value(const Value& v);

// A map key node for a record key (text, number, boolean or null); a text
// "<<" is quoted so that it stays a plain key, not a merge key.
NodePtr key_node(const Value& k);

// A node as a record: maps with their merged items (at the place of the merge
// key, own entries winning), keys as text. `where` names the node's key path
// in error messages. Throws CycleError for a node that contains itself,
// ConvertError for a key that is not a scalar or a number out of range.
Value to_value(const NodePtr& node, const std::string& where = "");

// A new node of the kind of `old` built from `v`, converted as the kind
// demands; carries the anchor, tag and style of `old`. Throws ConvertError
// when `v` cannot take that kind (any value over null, a text that spells no
// number over a number, ...). `where` names the place in messages.
NodePtr build_like(const Node& old, const Value& v, const std::string& where = "");

}  // namespace kel::yaml
