#pragma once
// Small views of records for assertions.
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel_test {

// The keys of a record, in its order.
inline std::vector<std::string> keys_of(const kel::Value& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.as_map()) keys.push_back(k);
    return keys;
}

}  // namespace kel_test
