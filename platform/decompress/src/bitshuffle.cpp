// Bit transposition of bitshuffle, eight elements at a time through one 64-bit
// word: byte j of the word holds one byte of element j; an 8x8 bit-matrix
// transpose turns it into eight row bytes, bit j of each belonging to element j.
#include <bit>
#include <cstdint>
#include <cstring>

#include "kel/decompress.hpp"

namespace kel::bitshuffle {

namespace {

static_assert(std::endian::native == std::endian::little, "the word layout below assumes a little-endian host");

// Swaps bit 8r+c with bit 8c+r.
inline std::uint64_t transpose8(std::uint64_t x) {
    std::uint64_t t;
    t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x = x ^ t ^ (t << 28);
    return x;
}

inline std::uint64_t load64(const std::byte* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}
inline void store64(std::byte* p, std::uint64_t x) { std::memcpy(p, &x, 8); }

// Byte b of the eight elements starting at `elems`, as one word (element j in byte j).
template <std::size_t E> inline std::uint64_t gather(const std::byte* elems, std::size_t b, std::size_t esize) {
    const std::size_t e = E ? E : esize;
    std::uint64_t x = 0;
    for (std::size_t j = 0; j < 8; ++j) x |= std::uint64_t(std::to_integer<std::uint8_t>(elems[j * e + b])) << (8 * j);
    return x;
}

template <std::size_t E>
void untranspose_impl(const std::byte* in, std::byte* out, std::size_t count, std::size_t esize) {
    const std::size_t e = E ? E : esize;
    const std::size_t rows = count / 8;  // bytes per row
    // Eight groups of eight elements at a time: one 8-byte load per row.
    std::size_t g = 0;
    for (; g + 8 <= rows; g += 8) {
        for (std::size_t b = 0; b < e; ++b) {
            std::uint64_t r[8];
            for (std::size_t k = 0; k < 8; ++k) r[k] = load64(in + (b * 8 + k) * rows + g);
            for (std::size_t h = 0; h < 8; ++h) {
                std::uint64_t x = 0;
                for (std::size_t k = 0; k < 8; ++k) x |= ((r[k] >> (8 * h)) & 0xFF) << (8 * k);
                x = transpose8(x);
                std::byte* dst = out + (g + h) * 8 * e + b;
                for (std::size_t j = 0; j < 8; ++j) dst[j * e] = static_cast<std::byte>(x >> (8 * j));
            }
        }
    }
    for (; g < rows; ++g) {
        for (std::size_t b = 0; b < e; ++b) {
            std::uint64_t x = 0;
            for (std::size_t k = 0; k < 8; ++k)
                x |= std::uint64_t(std::to_integer<std::uint8_t>(in[(b * 8 + k) * rows + g])) << (8 * k);
            x = transpose8(x);
            std::byte* dst = out + g * 8 * e + b;
            for (std::size_t j = 0; j < 8; ++j) dst[j * e] = static_cast<std::byte>(x >> (8 * j));
        }
    }
}

template <std::size_t E> void transpose_impl(const std::byte* in, std::byte* out, std::size_t count, std::size_t esize) {
    const std::size_t e = E ? E : esize;
    const std::size_t rows = count / 8;
    for (std::size_t g = 0; g < rows; ++g) {
        for (std::size_t b = 0; b < e; ++b) {
            std::uint64_t x = transpose8(gather<E>(in + g * 8 * e, b, e));
            for (std::size_t k = 0; k < 8; ++k) out[(b * 8 + k) * rows + g] = static_cast<std::byte>(x >> (8 * k));
        }
    }
}

}  // namespace

void untranspose(const std::byte* in, std::byte* out, std::size_t count, std::size_t elem_size) {
    switch (elem_size) {
    case 1: return untranspose_impl<1>(in, out, count, 1);
    case 2: return untranspose_impl<2>(in, out, count, 2);
    case 4: return untranspose_impl<4>(in, out, count, 4);
    case 8: return untranspose_impl<8>(in, out, count, 8);
    default: return untranspose_impl<0>(in, out, count, elem_size);
    }
}

void transpose(const std::byte* in, std::byte* out, std::size_t count, std::size_t elem_size) {
    switch (elem_size) {
    case 1: return transpose_impl<1>(in, out, count, 1);
    case 2: return transpose_impl<2>(in, out, count, 2);
    case 4: return transpose_impl<4>(in, out, count, 4);
    case 8: return transpose_impl<8>(in, out, count, 8);
    default: return transpose_impl<0>(in, out, count, elem_size);
    }
}

}  // namespace kel::bitshuffle
