#pragma once
// Printed lines of the storage engine.
#include <cstdio>
#include <string>

#include "kel/value.hpp"

namespace kel::storage_detail {

// One line on standard output.
inline void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A value as the engine's lines show it: a text as it is, null as None.
inline std::string text_of(const Value& v) {
    if (v.is_text()) return v.as_text();
    if (v.is_null()) return "None";
    return repr(v);
}

}  // namespace kel::storage_detail
