#pragma once
// An update as the client library delivers it (a time-stamped value of the
// channel's native type, in host byte order) turned into a PvUpdate.
#include <cstddef>
#include <string>

#include "kel/pvwatch/channel_access.hpp"

namespace kel::pvwatch {

// `field` is the native field type (0 string, 1 short, 2 float, 3 enum,
// 4 char, 5 long, 6 double); `dbr` points at the time-stamped structure of
// `count` elements, as many as the update holds. A channel of one element
// (`array` false) gives a number or text; an array channel gives an NdArray
// (a list for texts) of exactly `count` elements, however many that is.
// Texts that are not valid UTF-8 are taken as Latin-1 and arrive as UTF-8,
// except a text that fills the 40-byte buffer and is valid UTF-8 but for a
// last character cut short: that character is dropped.
// Throws std::invalid_argument on another field type, or when a one-element
// channel's update holds no element.
PvUpdate update_of(const std::string& pvname, long field, std::size_t count, bool array, const void* dbr);

}  // namespace kel::pvwatch
