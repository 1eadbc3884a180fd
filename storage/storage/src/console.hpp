#pragma once
// Printed lines and configuration switches of the storage engine.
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

// Switches compared with true: boolean true or a number equal to 1.
inline bool equals_true(const Value& v) {
    return (v.is_bool() && v.as_bool()) || (v.is_number() && v.as_real() == 1.0);
}
// Compared with false: boolean false or a number equal to 0.
inline bool equals_false(const Value& v) {
    return (v.is_bool() && !v.as_bool()) || (v.is_number() && v.as_real() == 0.0);
}

}  // namespace kel::storage_detail
