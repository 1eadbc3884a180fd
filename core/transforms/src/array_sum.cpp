/*
 * Sums a row-major array along one axis by viewing it as outer × len × inner, where len is the
 * summed axis. sum_axis picks an element type and an accumulator from the dtype's kind and
 * itemsize. sum_loop reads every element in the array's byte order and adds it into one of
 * outer×inner slots. summed converts the slots to the output type and wraps them in an NdArray of
 * the reduced shape.
 */
#include "kel/array_sum.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kel/errors.hpp"

namespace kel {

namespace {

// The bytes are copied into an unsigned integer of the same width and byte-swapped there, then
// copied into T. memcpy also allows unaligned data.
template <typename T> T load(const std::byte* p, bool swap) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
              std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U raw;
    std::memcpy(&raw, p, sizeof raw);
    if (swap) {
        if constexpr (sizeof(U) == 2) raw = __builtin_bswap16(raw);
        if constexpr (sizeof(U) == 4) raw = __builtin_bswap32(raw);
        if constexpr (sizeof(U) == 8) raw = __builtin_bswap64(raw);
    }
    T out;
    std::memcpy(&out, &raw, sizeof out);
    return out;
}

// Sums `len` elements spaced `inner` apart, for every (outer, inner) position.
template <typename Elem, typename Acc>
std::vector<Acc> sum_loop(const NdArray& a, std::size_t outer, std::size_t len, std::size_t inner) {
    // One-byte elements have no byte order, so they are never swapped.
    const bool swap = sizeof(Elem) > 1 && a.type().little_endian() != (std::endian::native == std::endian::little);
    const std::byte* base = a.data();
    std::vector<Acc> out(outer * inner, Acc{});
    for (std::size_t o = 0; o < outer; ++o) {
        for (std::size_t k = 0; k < len; ++k) {
            // Element (o, k, i) lies at flat index (o*len + k)*inner + i. For shape (2,3,4) summed
            // along axis 1, element (1,2,3) is at (1*3+2)*4+3 = 23.
            const std::byte* row = base + ((o * len + k) * inner) * sizeof(Elem);
            Acc* dst = out.data() + o * inner;
            for (std::size_t i = 0; i < inner; ++i) {
                Elem e = load<Elem>(row + i * sizeof(Elem), swap);
                if constexpr (std::is_same_v<Elem, std::uint8_t> && std::is_same_v<Acc, std::int64_t>) {
                    // A boolean adds 1 for any nonzero byte, so the sum counts the true elements.
                    dst[i] += e != 0 ? 1 : 0;  // booleans
                } else {
                    dst[i] += static_cast<Acc>(e);
                }
            }
        }
    }
    return out;
}

template <typename Elem, typename Acc, typename Out = Acc>
NdArray summed(const NdArray& a, std::vector<std::size_t> shape, std::size_t outer, std::size_t len, std::size_t inner) {
    std::vector<Acc> acc = sum_loop<Elem, Acc>(a, outer, len, inner);
    if constexpr (std::is_same_v<Acc, Out>) {
        return NdArray::from(acc, std::move(shape));
    } else {
        // float32 is summed in double, then narrowed to float for the result.
        return NdArray::from(std::vector<Out>(acc.begin(), acc.end()), std::move(shape));
    }
}

}  // namespace

NdArray sum_axis(const NdArray& a, std::size_t axis) {
    if (axis >= a.ndim()) {
        throw TypeError("cannot sum along axis " + std::to_string(axis) + " of an array with " +
                        std::to_string(a.ndim()) + " axes");
    }
    // A one-dimensional array has the same layout in either order, so only arrays with more axes
    // are refused.
    if (a.column_major() && a.ndim() > 1) throw TypeError("cannot sum a column-major array");
    std::size_t outer = 1, inner = 1;
    // Shape (2,3,4) summed along axis 1 gives outer 2, len 3, inner 4. A zero-length axis leaves
    // every sum at zero.
    for (std::size_t k = 0; k < axis; ++k) outer *= a.shape()[k];
    for (std::size_t k = axis + 1; k < a.ndim(); ++k) inner *= a.shape()[k];
    const std::size_t len = a.shape()[axis];
    std::vector<std::size_t> shape = a.shape();
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));

    const DType t = a.type();
    switch (t.kind) {
    case 'b': return summed<std::uint8_t, std::int64_t>(a, shape, outer, len, inner);
    case 'u':
        switch (t.itemsize) {
        case 1: return summed<std::uint8_t, std::uint64_t>(a, shape, outer, len, inner);
        case 2: return summed<std::uint16_t, std::uint64_t>(a, shape, outer, len, inner);
        case 4: return summed<std::uint32_t, std::uint64_t>(a, shape, outer, len, inner);
        case 8: return summed<std::uint64_t, std::uint64_t>(a, shape, outer, len, inner);
        }
        // An itemsize without a case leaves the switch and reaches the final TypeError.
        break;
    case 'i':
        switch (t.itemsize) {
        case 1: return summed<std::int8_t, std::int64_t>(a, shape, outer, len, inner);
        case 2: return summed<std::int16_t, std::int64_t>(a, shape, outer, len, inner);
        case 4: return summed<std::int32_t, std::int64_t>(a, shape, outer, len, inner);
        case 8: return summed<std::int64_t, std::int64_t>(a, shape, outer, len, inner);
        }
        break;
    case 'f':
        if (t.itemsize == 4) return summed<float, double, float>(a, shape, outer, len, inner);
        if (t.itemsize == 8) return summed<double, double>(a, shape, outer, len, inner);
        break;
    }
    throw TypeError("cannot sum elements of dtype " + a.dtype());
}

}  // namespace kel
