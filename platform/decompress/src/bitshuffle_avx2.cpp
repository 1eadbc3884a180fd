// The untranspose kernel on 256-bit vectors, for processors that have AVX2.
// This file alone is built with AVX2 (CMakeLists.txt); bitshuffle.cpp asks the
// processor before it calls in. It must use nothing with external linkage
// from headers (no std:: functions), so that no AVX2 copy of a shared inline
// function can stand in for the baseline one elsewhere.
#include <immintrin.h>

#include <cstddef>

#include "untranspose_kernel.hpp"

namespace kel::bitshuffle {

namespace {

struct Avx2 {
    using R = __m256i;
    // Groups per step: lane 0 holds groups g .. g+15, lane 1 groups g+16 .. g+31.
    static constexpr std::size_t width = 32;
    static R load(const std::byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static R set1(int byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
    static R and_(R a, R b) { return _mm256_and_si256(a, b); }
    static R xor_(R a, R b) { return _mm256_xor_si256(a, b); }
    template <int S> static R srl16(R a) { return _mm256_srli_epi16(a, S); }
    template <int S> static R sll16(R a) { return _mm256_slli_epi16(a, S); }
    static R unpacklo8(R a, R b) { return _mm256_unpacklo_epi8(a, b); }
    static R unpackhi8(R a, R b) { return _mm256_unpackhi_epi8(a, b); }
    static R unpacklo16(R a, R b) { return _mm256_unpacklo_epi16(a, b); }
    static R unpackhi16(R a, R b) { return _mm256_unpackhi_epi16(a, b); }
    static R unpacklo32(R a, R b) { return _mm256_unpacklo_epi32(a, b); }
    static R unpackhi32(R a, R b) { return _mm256_unpackhi_epi32(a, b); }
    static R unpacklo64(R a, R b) { return _mm256_unpacklo_epi64(a, b); }
    static R unpackhi64(R a, R b) { return _mm256_unpackhi_epi64(a, b); }

    static void store2(std::byte* p, R lanes) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), lanes); }

    // columns[m][c]: bytes 16m .. 16m+15 of group c (lane 0) and of group
    // 16 + c (lane 1). Two 16-byte pieces that meet in the output are joined
    // into one store: neighbouring groups for 2-byte elements, neighbouring
    // pieces of one group otherwise.
    template <std::size_t E> static void store(const R (*columns)[16], std::byte* out) {
        constexpr std::size_t group = 8 * E;
        if constexpr (E == 2) {
            #pragma GCC unroll 16
            for (std::size_t c = 0; c < 16; c += 2) {
                store2(out + c * group, _mm256_permute2x128_si256(columns[0][c], columns[0][c + 1], 0x20));
                store2(out + (16 + c) * group, _mm256_permute2x128_si256(columns[0][c], columns[0][c + 1], 0x31));
            }
        } else {
            #pragma GCC unroll 16
            for (std::size_t c = 0; c < 16; ++c) {
                #pragma GCC unroll 16
                for (std::size_t m = 0; m < E / 2; m += 2) {
                    store2(out + c * group + 16 * m, _mm256_permute2x128_si256(columns[m][c], columns[m + 1][c], 0x20));
                    store2(out + (16 + c) * group + 16 * m,
                           _mm256_permute2x128_si256(columns[m][c], columns[m + 1][c], 0x31));
                }
            }
        }
    }
};

}  // namespace

std::size_t untranspose_avx2(const std::byte* in, std::byte* out, std::size_t rows, std::size_t elem_size, std::size_t g) {
    return UntransposeKernel<Avx2>::run(in, out, rows, elem_size, g);
}

}  // namespace kel::bitshuffle
