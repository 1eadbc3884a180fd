#pragma once
// Arrays of IEEE 16-bit floats ("<f2", ">f2"), which no C++ type stands for, built from their bits.
#include <cstdint>
#include <string>
#include <vector>

#include "kel/ndarray.hpp"

namespace kel_test {

// An array of dtype "<f2" or ">f2" whose elements have the given bits
// (0x3c00 is 1.0, 0xc100 is -2.5, 0x7bff the largest, 65504).
inline kel::NdArray half_array(const char* dtype, const std::vector<std::uint16_t>& bits, std::vector<std::size_t> shape) {
    std::string bytes;
    for (std::uint16_t b : bits) {
        const char lo = static_cast<char>(b & 0xff), hi = static_cast<char>(b >> 8);
        bytes += dtype[0] == '<' ? std::string{lo, hi} : std::string{hi, lo};
    }
    return kel::NdArray(dtype, std::move(shape), kel::Buffer::adopt(std::move(bytes)));
}

}  // namespace kel_test
