#pragma once
// A CBOR map read as the bytes of its entries, and written again with some
// entries set while every other byte stays as it was. A stored record that
// gains a few keys on its way out is thereby sent exactly as stored otherwise:
// nothing is decoded and encoded again, so items the message encoding has no
// value for (big integers, other tags, half floats, typed arrays without a
// shape, indefinite lengths, non-shortest heads) keep their bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/errors.hpp"

namespace kel {

// One entry of the map as it stands in its frame.
struct RawEntry {
    std::string key;         // the key's text (chunks of an indefinite key joined, tags around it read)
    std::string_view bytes;  // the key (with any tags around it) and its value
    std::string_view value;  // the value alone (the tail of `bytes`)
};

struct RawMap {
    std::string_view prefix;  // self-describe tags (55799) around the map
    std::string_view head;    // the map's head: its entry count, or the indefinite mark
    bool indefinite = false;
    std::vector<RawEntry> entries;  // in frame order; a key may come more than once

    // The last entry of `key` (the one a decoder keeps), or nullptr.
    const RawEntry* find(std::string_view key) const;
};

// Reads the frame as one well-formed CBOR map with text keys, optionally in
// self-describe tags. A key may stand in tags, each read as the decoder
// reads it (self-describe, or any tag whose content the message encoding
// carries as it is): the key is the text inside. Every item is checked for
// well-formedness (heads, lengths, breaks, chunks of indefinite strings) and
// nesting at most `max_depth` levels. Throws DecodeError for anything else, or bytes after the map. The
// views point into `frame`.
RawMap read_raw_map(std::string_view frame, std::size_t max_depth = 128);

// An entry to set: the key's text and its value's encoded CBOR bytes.
using RawSet = std::pair<std::string, std::string_view>;

// The frame of `map` with each entry of `set` in place of the first entry of
// its key (later entries of that key are dropped), or appended after the
// others in the order of `set` where the map has no such key. Every other
// byte stays: the prefix, the key bytes of a replaced entry, every other
// entry; a definite map's head keeps its width where the new count fits it.
std::string with_entries(const RawMap& map, const std::vector<RawSet>& set);

}  // namespace kel
