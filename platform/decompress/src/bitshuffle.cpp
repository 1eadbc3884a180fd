// Bit transposition of bitshuffle, eight elements at a time through one 64-bit
// word: byte j of the word holds one byte of element j; an 8x8 bit-matrix
// transpose turns it into eight row bytes, bit j of each belonging to element j.
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Byte b of the eight elements starting at `elems`, as one word (element j in byte j).
template <std::size_t E> inline std::uint64_t gather(const std::byte* elems, std::size_t b, std::size_t esize) {
    const std::size_t e = E ? E : esize;
    std::uint64_t x = 0;
    for (std::size_t j = 0; j < 8; ++j) x |= std::uint64_t(std::to_integer<std::uint8_t>(elems[j * e + b])) << (8 * j);
    return x;
}

#if defined(__SSE2__)
// Rows b*8 .. b*8+7 at groups g .. g+15, regrouped: c[q] holds the eight row
// bytes of group g+2q (low half) and of group g+2q+1 (high half).
inline void load_plane(const std::byte* in, std::size_t rows, std::size_t b, std::size_t g, __m128i c[8]) {
    __m128i r[8], a[8], m[8];
    for (std::size_t k = 0; k < 8; ++k) {
        r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (b * 8 + k) * rows + g));
    }
    for (int p = 0; p < 4; ++p) {
        a[p] = _mm_unpacklo_epi8(r[2 * p], r[2 * p + 1]);      // groups 0..7
        a[p + 4] = _mm_unpackhi_epi8(r[2 * p], r[2 * p + 1]);  // groups 8..15
    }
    for (int h = 0; h < 2; ++h) {
        __m128i* x = a + 4 * h;
        m[4 * h + 0] = _mm_unpacklo_epi16(x[0], x[1]);  // rows 0..3, four groups
        m[4 * h + 1] = _mm_unpackhi_epi16(x[0], x[1]);
        m[4 * h + 2] = _mm_unpacklo_epi16(x[2], x[3]);  // rows 4..7
        m[4 * h + 3] = _mm_unpackhi_epi16(x[2], x[3]);
        c[4 * h + 0] = _mm_unpacklo_epi32(m[4 * h + 0], m[4 * h + 2]);
        c[4 * h + 1] = _mm_unpackhi_epi32(m[4 * h + 0], m[4 * h + 2]);
        c[4 * h + 2] = _mm_unpacklo_epi32(m[4 * h + 1], m[4 * h + 3]);
        c[4 * h + 3] = _mm_unpackhi_epi32(m[4 * h + 1], m[4 * h + 3]);
    }
}

// Eight 16-bit sign-bit masks of `x`, doubling its bytes in between: word 7
// from the sign bits, word 6 from the bits below them, ... word 0 from bit 0.
template <int... J> inline __m128i sign_bit_words(__m128i x, std::integer_sequence<int, J...>) {
    __m128i v = _mm_setzero_si128();
    ((v = _mm_insert_epi16(v, _mm_movemask_epi8(x), 7 - J), x = _mm_add_epi8(x, x)), ...);
    return v;
}

// Sixteen groups at a time: the sign bits of sixteen row bytes (movemask) are
// one bit of sixteen bytes of output; doubling every byte brings the next bit up.
std::size_t untranspose_sse2(const std::byte* in, std::byte* out, std::size_t rows, std::size_t e) {
    if (e != 1 && e % 2 != 0) return 0;
    std::size_t g = 0;
    for (; g + 16 <= rows; g += 16) {
        if (e == 1) {
            __m128i c[8];
            load_plane(in, rows, 0, g, c);
            for (std::size_t q = 0; q < 8; ++q) {
                __m128i x = c[q];
                std::byte* dst = out + (g + 2 * q) * 8;
                for (int j = 7; j >= 0; --j) {
                    const int bits = _mm_movemask_epi8(x);
                    dst[j] = static_cast<std::byte>(bits & 0xFF);
                    dst[8 + j] = static_cast<std::byte>(bits >> 8);
                    x = _mm_add_epi8(x, x);
                }
            }
            continue;
        }
        for (std::size_t b = 0; b < e; b += 2) {
            __m128i lo[8], hi[8];
            load_plane(in, rows, b, g, lo);
            load_plane(in, rows, b + 1, g, hi);
            for (std::size_t q = 0; q < 8; ++q) {
                __m128i pair[2] = {_mm_unpacklo_epi64(lo[q], hi[q]), _mm_unpackhi_epi64(lo[q], hi[q])};
                for (std::size_t s = 0; s < 2; ++s) {
                    __m128i x = pair[s];
                    std::byte* dst = out + (g + 2 * q + s) * 8 * e + b;
                    if (e == 2) {  // the group's eight elements in one store
                        const __m128i v = sign_bit_words(x, std::make_integer_sequence<int, 8>());
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
                        continue;
                    }
                    for (int j = 7; j >= 0; --j) {
                        const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(x));
                        std::memcpy(dst + static_cast<std::size_t>(j) * e, &bits, 2);
                        x = _mm_add_epi8(x, x);
                    }
                }
            }
        }
    }
    return g;
}
#endif

template <std::size_t E>
void untranspose_impl(const std::byte* in, std::byte* out, std::size_t count, std::size_t esize) {
    const std::size_t e = E ? E : esize;
    const std::size_t rows = count / 8;  // bytes per row
    std::size_t g = 0;
#if defined(__SSE2__)
    g = untranspose_sse2(in, out, rows, e);
#endif
    // Eight groups of eight elements at a time: one 8-byte load per row.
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
