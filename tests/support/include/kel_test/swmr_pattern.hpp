#pragma once
// The frames the SWMR writer simulator writes, so that tests can compare what
// a reader handed out with what was written.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel_test {

// Frame `frame` of file `file`: element j holds 1 + (frame * 31 + j * 7 + file * 101) % 250,
// in the dtype given ("|u1", "<u2", "<u4", "<i4", "<f4", "<f8"); never zero.
inline kel::NdArray swmr_frame(int file, std::size_t frame, const std::string& dtype,
                               const std::vector<std::size_t>& shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    auto value = [&](std::size_t j) { return 1 + (frame * 31 + j * 7 + static_cast<std::size_t>(file) * 101) % 250; };
    auto fill = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> v(n);
        for (std::size_t j = 0; j < n; ++j) v[j] = static_cast<T>(value(j));
        std::string bytes(n * sizeof(T), '\0');
        std::memcpy(bytes.data(), v.data(), bytes.size());
        return kel::NdArray(dtype, shape, kel::Buffer::adopt(std::move(bytes)));
    };
    if (dtype == "|u1") return fill(std::uint8_t{});
    if (dtype == "<u2") return fill(std::uint16_t{});
    if (dtype == "<u4") return fill(std::uint32_t{});
    if (dtype == "<i4") return fill(std::int32_t{});
    if (dtype == "<f4") return fill(float{});
    if (dtype == "<f8") return fill(double{});
    throw std::invalid_argument("swmr_frame: dtype " + dtype + " is not written by the simulator");
}

// A frame of zeros.
inline kel::NdArray zero_frame(const std::string& dtype, const std::vector<std::size_t>& shape) {
    kel::NdArray like = swmr_frame(0, 0, dtype, shape);
    return kel::NdArray(dtype, shape, kel::Buffer::adopt(std::string(like.nbytes(), '\0')));
}

}  // namespace kel_test
