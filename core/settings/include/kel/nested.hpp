#pragma once
// kel_nested: a YAML document model that survives a read and a write back, and
// key-path reads and alias-preserving writes over it.
#include "kel/nested/convert.hpp"   // nodes to records and back, conversion by old kind
#include "kel/nested/document.hpp"  // read_document, write_document, Layout
#include "kel/nested/errors.hpp"    // ParseError, PathError, ConvertError, CycleError
#include "kel/nested/key_path.hpp"  // KeyPath, getFromDict, setToDict, update_aliased_scalar
#include "kel/nested/node.hpp"      // Node, Entry, Item, Comments
#include "kel/nested/scalar.hpp"    // scalar resolution, written forms, quoting
