#pragma once
// Writing a record as datasets and groups.
#include <string>

#include "kel/h5/handle.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel::depotline {

// One dataset per entry of `record` below `base` ("" for the root); a nested
// record becomes a group. An entry that cannot be written (its path is taken,
// its value has no dataset form) is logged at ERROR and passed over.
void write_record(hid_t loc, const std::string& base, const Map& record, logging::Logger& log,
                  const std::string& filepath);

// `base` and `name` joined by one "/"; `name` alone when `base` is empty.
std::string join_path(const std::string& base, const std::string& name);

}  // namespace kel::depotline
