#pragma once
// The copy of a start or end message that goes to the mirror socket.
#include "kel/codec.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

// A fresh map at every map level, the same keys in the same order, the integer
// 0 wherever a map held an n-dimensional array (typed, shaped or generic);
// everything else (lists and what they hold, tagged items) as it is: lists
// are not descended.
Value reset_arrays_to_zero(const Value& data);

// The mirror encoding: plain CBOR with tags kept; an array left inside a list
// or a tagged item has no form and throws EncodeError.
Encoded encode_mirror(const Value& ioc_copy);

}  // namespace kel::eiger
