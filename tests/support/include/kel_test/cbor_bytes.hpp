#pragma once
// Raw CBOR written by hand in tests: items the codec would not write itself.
#include <initializer_list>
#include <string>

#include "kel/codec.hpp"

namespace kel_test {

// The bytes given as numbers: bytes({0xf9, 0x3c, 0x00}).
inline std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// A text item as the codec writes it.
inline std::string cbor_text(const std::string& s) { return kel::encode_string(kel::Value(s)); }

}  // namespace kel_test
