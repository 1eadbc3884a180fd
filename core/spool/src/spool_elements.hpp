#pragma once
// The checks of a stored element that every read shares: a failure is a
// DecodeError naming the element's position and the scan.
#include <cstddef>
#include <optional>
#include <string>

#include "kel/buffer.hpp"
#include "kel/value.hpp"

namespace kel {

// The element decoded whole.
Value spool_decode_element(const Buffer& frame, const std::string& key, std::size_t position);
// The element's top-level `scan_type` (nullopt without one), the element checked to decode.
std::optional<Value> spool_element_scan_type(const Buffer& frame, const std::string& key, std::size_t position);

}  // namespace kel
