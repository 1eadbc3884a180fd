#pragma once
// A record as the test peers print it: arrays and byte strings replaced by
// the text "<bytes N>", so that a scan of large frames prints short lines.
#include <string>

#include "kel/value.hpp"

namespace kel_test {

inline kel::Value printable(const kel::Value& v) {
    if (v.is_array()) return "<bytes " + std::to_string(v.as_array().nbytes()) + ">";
    if (v.is_bytes()) return "<bytes " + std::to_string(v.as_bytes().size()) + ">";
    if (v.is_list()) {
        kel::List out;
        for (const kel::Value& x : v.as_list()) out.push_back(printable(x));
        return out;
    }
    if (v.is_map()) {
        kel::Map out;
        for (const auto& [k, x] : v.as_map()) out.set(k, printable(x));
        return out;
    }
    return v;
}

}  // namespace kel_test
