// The untranspose kernel on 512-bit vectors, for processors that have
// AVX-512BW. This file alone is built with AVX-512 (CMakeLists.txt);
// bitshuffle.cpp asks the processor before it calls in. It must use nothing
// with external linkage from headers (no std:: functions), so that no AVX-512
// copy of a shared inline function can stand in for the baseline one elsewhere.
#include <immintrin.h>

#include <cstddef>

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 shift and shuffle intrinsics start from a deliberately
// undefined vector, which its flow analysis reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "untranspose_kernel.hpp"

namespace kel::bitshuffle {

namespace {

struct Avx512 {
    using R = __m512i;
    // Groups per step: lane L (of four 128-bit lanes) holds groups g+16L .. g+16L+15.
    static constexpr std::size_t width = 64;
    static R load(const std::byte* p) { return _mm512_loadu_si512(p); }
    static R set1(int byte) { return _mm512_set1_epi8(static_cast<char>(byte)); }
    static R and_(R a, R b) { return _mm512_and_si512(a, b); }
    static R xor_(R a, R b) { return _mm512_xor_si512(a, b); }
    template <int S> static R srl16(R a) { return _mm512_srli_epi16(a, S); }
    template <int S> static R sll16(R a) { return _mm512_slli_epi16(a, S); }
    static R unpacklo8(R a, R b) { return _mm512_unpacklo_epi8(a, b); }
    static R unpackhi8(R a, R b) { return _mm512_unpackhi_epi8(a, b); }
    static R unpacklo16(R a, R b) { return _mm512_unpacklo_epi16(a, b); }
    static R unpackhi16(R a, R b) { return _mm512_unpackhi_epi16(a, b); }
    static R unpacklo32(R a, R b) { return _mm512_unpacklo_epi32(a, b); }
    static R unpackhi32(R a, R b) { return _mm512_unpackhi_epi32(a, b); }
    static R unpacklo64(R a, R b) { return _mm512_unpacklo_epi64(a, b); }
    static R unpackhi64(R a, R b) { return _mm512_unpackhi_epi64(a, b); }

    // Lane L of a, b, c, d, side by side, stored at p + L * stride.
    static void store_lanes(R a, R b, R c, R d, std::byte* p, std::size_t stride) {
        const R ab01 = _mm512_shuffle_i64x2(a, b, 0x44), ab23 = _mm512_shuffle_i64x2(a, b, 0xEE);
        const R cd01 = _mm512_shuffle_i64x2(c, d, 0x44), cd23 = _mm512_shuffle_i64x2(c, d, 0xEE);
        _mm512_storeu_si512(p, _mm512_shuffle_i64x2(ab01, cd01, 0x88));
        _mm512_storeu_si512(p + stride, _mm512_shuffle_i64x2(ab01, cd01, 0xDD));
        _mm512_storeu_si512(p + 2 * stride, _mm512_shuffle_i64x2(ab23, cd23, 0x88));
        _mm512_storeu_si512(p + 3 * stride, _mm512_shuffle_i64x2(ab23, cd23, 0xDD));
    }

    // columns[m][c]: bytes 16m .. 16m+15 of group 16L + c in lane L. Four
    // 16-byte pieces that meet in the output go into one store: four
    // neighbouring groups (2-byte elements), two groups of two pieces (4-byte),
    // or the four pieces of one group (8-byte).
    template <std::size_t E> static void store(const R (*col)[16], std::byte* out) {
        constexpr std::size_t group = 8 * E, lane = 16 * group;
        #pragma GCC unroll 16
        for (std::size_t c = 0; c < 16; c += 8 / E) {
            if constexpr (E == 2) store_lanes(col[0][c], col[0][c + 1], col[0][c + 2], col[0][c + 3], out + c * group, lane);
            if constexpr (E == 4) store_lanes(col[0][c], col[1][c], col[0][c + 1], col[1][c + 1], out + c * group, lane);
            if constexpr (E == 8) store_lanes(col[0][c], col[1][c], col[2][c], col[3][c], out + c * group, lane);
        }
    }
};

}  // namespace

std::size_t untranspose_avx512(const std::byte* in, std::byte* out, std::size_t rows, std::size_t elem_size, std::size_t g) {
    return UntransposeKernel<Avx512>::run(in, out, rows, elem_size, g);
}

}  // namespace kel::bitshuffle

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
