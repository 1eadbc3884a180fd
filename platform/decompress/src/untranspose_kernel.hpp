#pragma once
// The vector kernel of the bit untransposition for elements of 2, 4 or 8
// bytes, written once over a small set of vector operations (`Ops`), so that
// the SSE2 build (bitshuffle.cpp) and the AVX2 and AVX-512 builds
// (bitshuffle_avx2.cpp, bitshuffle_avx512.cpp, chosen at run time) share it.
// Included by those files only; everything here has internal linkage, so each
// file keeps its own instructions.
//
// One step takes Ops::width groups of eight elements (one vector load from
// each of the 8 * E rows):
//  1. per element byte b, an 8x8 bit transpose across the eight row vectors of
//     that byte (three swap stages on bit pairs, quads and nibbles): afterwards
//     vector j holds, at lane position p, byte b of element j of group p;
//  2. the 8 * E resulting vectors, taken in the order of the output bytes of a
//     group (element j, byte b at j * E + b), are a matrix of 8 * E rows by one
//     byte per group; sixteen rows at a time are transposed bytewise (four
//     unpack stages), which gives sixteen output bytes of every group.
// Everything stays inside 128-bit lanes; Ops::store puts the lanes in place.
// All loops inside a step are unrolled, so that the vectors stay in registers.
#include <cstddef>

namespace kel::bitshuffle {
namespace {

template <class Ops> struct UntransposeKernel {
    using R = typename Ops::R;

    // Swaps bit j + S of `a` with bit j of `b` in every byte, for the bits j
    // that `mask` keeps (those with j & S == 0).
    template <int S> [[gnu::always_inline]] static inline void swap_bits(R& a, R& b, R mask) {
        const R t = Ops::and_(Ops::xor_(Ops::template srl16<S>(a), b), mask);
        b = Ops::xor_(b, t);
        a = Ops::xor_(a, Ops::template sll16<S>(t));
    }

    // r[k] bit j becomes r[j] bit k, in every byte lane.
    [[gnu::always_inline]] static inline void transpose_bits(R r[8]) {
        const R m4 = Ops::set1(0x0F), m2 = Ops::set1(0x33), m1 = Ops::set1(0x55);
        #pragma GCC unroll 16
        for (int k = 0; k < 4; ++k) swap_bits<4>(r[k], r[k + 4], m4);
        constexpr int pairs_apart_2[] = {0, 1, 4, 5};
        #pragma GCC unroll 16
        for (int k : pairs_apart_2) swap_bits<2>(r[k], r[k + 2], m2);
        #pragma GCC unroll 16
        for (int k = 0; k < 8; k += 2) swap_bits<1>(r[k], r[k + 1], m1);
    }

    // One unpack stage: in every run of `Run` vectors, the low halves of
    // neighbouring pairs, interleaved, fill the first half of the run and the
    // high halves the second.
    template <int Run, R (*Lo)(R, R), R (*Hi)(R, R)>
    [[gnu::always_inline]] static inline void unpack_stage(const R* src, R* dst) {
        #pragma GCC unroll 16
        for (int base = 0; base < 16; base += Run) {
            #pragma GCC unroll 16
            for (int i = 0; i < Run / 2; ++i) {
                dst[base + i] = Lo(src[base + 2 * i], src[base + 2 * i + 1]);
                dst[base + Run / 2 + i] = Hi(src[base + 2 * i], src[base + 2 * i + 1]);
            }
        }
    }

    // x[i] byte c becomes x[c] byte i, within each 128-bit lane.
    [[gnu::always_inline]] static inline void transpose_bytes(R x[16]) {
        R a[16], b[16];
        unpack_stage<16, Ops::unpacklo8, Ops::unpackhi8>(x, a);
        unpack_stage<8, Ops::unpacklo16, Ops::unpackhi16>(a, b);
        unpack_stage<4, Ops::unpacklo32, Ops::unpackhi32>(b, a);
        unpack_stage<2, Ops::unpacklo64, Ops::unpackhi64>(a, x);
    }

    // Untransposes groups [g, ...) of a block with `rows` bytes per row, as
    // many whole steps as fit; returns the first group not done.
    template <std::size_t E>
    static std::size_t run(const std::byte* in, std::byte* out, std::size_t rows, std::size_t g) {
        static_assert(E == 2 || E == 4 || E == 8);
        constexpr std::size_t chunks = E / 2;  // sixteen output bytes of a group each
        for (; g + Ops::width <= rows; g += Ops::width) {
            R planes[E][8];
            #pragma GCC unroll 16
            for (std::size_t b = 0; b < E; ++b) {
                #pragma GCC unroll 16
                for (std::size_t k = 0; k < 8; ++k) planes[b][k] = Ops::load(in + (b * 8 + k) * rows + g);
                transpose_bits(planes[b]);
            }
            R columns[chunks][16];
            #pragma GCC unroll 16
            for (std::size_t m = 0; m < chunks; ++m) {
                #pragma GCC unroll 16
                for (std::size_t i = 0; i < 16; ++i) {
                    const std::size_t byte = 16 * m + i;  // of the group's output
                    columns[m][i] = planes[byte % E][byte / E];
                }
                transpose_bytes(columns[m]);
            }
            Ops::template store<E>(columns, out + g * 8 * E);
        }
        return g;
    }

    // run<E> for an element size known at run time; `g` as it is for the sizes it does not take.
    static std::size_t run(const std::byte* in, std::byte* out, std::size_t rows, std::size_t elem_size, std::size_t g) {
        switch (elem_size) {
        case 2: return run<2>(in, out, rows, g);
        case 4: return run<4>(in, out, rows, g);
        case 8: return run<8>(in, out, rows, g);
        default: return g;
        }
    }
};

}  // namespace

// The AVX2 and AVX-512BW builds of the kernel for groups [g, ...) of one
// block; they return the first group not done (`g` for element sizes they do
// not take). Call each only where the processor has its instructions.
std::size_t untranspose_avx2(const std::byte* in, std::byte* out, std::size_t rows, std::size_t elem_size, std::size_t g);
std::size_t untranspose_avx512(const std::byte* in, std::byte* out, std::size_t rows, std::size_t elem_size,
                               std::size_t g);

}  // namespace kel::bitshuffle
