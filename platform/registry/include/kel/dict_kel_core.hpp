#pragma once
// The scan-type registry: scan-type text -> handler factory, one map per
// process. A handler library registers itself while it is loaded (and must
// stay loaded); a host picks a handler by its scan-type text.
#include <map>
#include <string>

#include "kel/gui/calls.hpp"

namespace kel {

using ScanTypeRegistry = std::map<std::string, gui::HandlerFactory>;

// The process's registry.
ScanTypeRegistry& dict_kel_core();

// Sets the entry `scan_type` to `factory`; for a library's static
// initialiser: never throws, false when the entry could not be set.
bool register_scan_handler(const std::string& scan_type, gui::HandlerFactory factory) noexcept;

// The factory registered under `scan_type`; throws kel::KeyError naming the
// registered types when there is none.
const gui::HandlerFactory& scan_handler(const std::string& scan_type);

}  // namespace kel
