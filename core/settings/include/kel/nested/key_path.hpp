#pragma once
// Reading and writing values of a document by key path, keeping the values
// that anchors and aliases share shared.
#include <string>
#include <vector>

#include "kel/nested/node.hpp"
#include "kel/value.hpp"

namespace kel {

// A key path: the first key applies to the root, each further key to the node
// the previous key gave. A key is a map key (text or number); an integer also
// selects a sequence item by position, negative positions counting from the end.
using KeyPath = std::vector<Value>;

// "detector.scan.count" (the empty path reads "<root>").
std::string key_path_text(const KeyPath& keys);

// The node at the key path itself (changing it changes the document), or null
// when a map on the path lacks the next key or the value found is null. A
// step into null, a number or a boolean, a non-integer key on a sequence or a
// text, or a position outside a sequence throws yaml::PathError.
yaml::NodePtr getFromDict(const yaml::NodePtr& d, const KeyPath& keys);

// The same walk over a record (maps and lists); absent gives null.
Value getFromDict(const Value& d, const KeyPath& keys);

// Writes `value` at the key path of the root map `dd`. Missing keys are added
// at the end of their map (new maps on the way, `value` unconverted at the
// end); an existing last key has its node replaced everywhere it occurs by a
// node of the old kind built from `value` (update_aliased_scalar). Throws
// yaml::PathError (empty path, a step into a scalar, sequence or null, a root
// that is not a map) or yaml::ConvertError; the document is then unchanged.
void setToDict(const yaml::NodePtr& dd, const KeyPath& keys, const Value& value);

// Replaces the node `obj` wherever it occurs in `data` (map keys, own map
// values, sequence items; the root itself excepted) by one new node of the
// kind of `obj` built from `val`, keeping the anchor name of `obj`. The new
// node is built before anything changes: a value that cannot take the kind
// throws yaml::ConvertError and leaves the document unchanged.
void update_aliased_scalar(const yaml::NodePtr& data, const yaml::NodePtr& obj, const Value& val);

}  // namespace kel
