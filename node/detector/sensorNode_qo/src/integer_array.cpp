// Integer texts and the arrays they become.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kel/qo/sensor_node.hpp"
#include "kel/shape_text.hpp"

namespace kel::qo {

namespace {

// Every 64-bit integer is exact in x87 extended precision.
static_assert(std::numeric_limits<long double>::digits >= 64, "needs a long double that holds 64-bit integers");

// Exact, because long double holds every 64-bit integer; the float checks below compare against
// this value.
long double exact_value(const DataInteger& v) {
    const auto m = static_cast<long double>(v.magnitude);
    return v.negative ? -m : m;
}

// Writes `element` into `out` in the type's byte order.
template <typename T> void put(T element, bool swap, std::byte* out) {
    // Bytes are copied in and out, so any T is written to any address without an aliasing or
    // alignment rule broken.
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &element, sizeof(T));
    if (swap)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    std::memcpy(out, raw, sizeof(T));
}

// `v` as an element of T, or nothing when T does not hold it exactly.
template <typename T> std::optional<T> element_of(const DataInteger& v) {
    if constexpr (std::is_floating_point_v<T>) {
        // The value round-trips through T: 16777217 becomes 16777216 as a float, which differs, so
        // it is refused; an infinite result is refused too.
        const long double exact = exact_value(v);
        const T f = static_cast<T>(exact);
        if (!std::isfinite(f) || static_cast<long double>(f) != exact) return std::nullopt;
        return f;
    } else if constexpr (std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        // The negative limit is |min|: for int8, 255 / 2 + 1 = 128, so -128 is taken and -129
        // refused.
        const std::uint64_t most = v.negative ? std::uint64_t{std::numeric_limits<U>::max() / 2 + 1}  // |min|
                                              : std::uint64_t{std::numeric_limits<T>::max()};
        if (v.magnitude > most) return std::nullopt;
        // 0 - magnitude wraps to the two's complement bits: -5 gives 2**64 - 5, which reads as -5
        // as int64 and keeps -5 when narrowed.
        const std::uint64_t bits = v.negative ? 0 - v.magnitude : v.magnitude;  // two's complement
        return static_cast<T>(static_cast<std::int64_t>(bits));
    } else {
        // Unsigned types refuse any negative value and any magnitude above their maximum.
        if (v.negative || v.magnitude > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(v.magnitude);
    }
}

// The IEEE half-precision bits of `v`, or nothing when a half float does not
// hold it exactly (11 significant bits, at most 65504).
std::optional<std::uint16_t> half_bits(const DataInteger& v) {
    // Low bits are shifted out until 11 significant bits remain; a 1 shifted out means a half
    // cannot hold the value: 2049 is refused, while 4096 gives m = 1024, shift 2, exponent 12.
    std::uint64_t m = v.magnitude;
    if (m == 0) return std::uint16_t{0};
    int shift = 0;
    for (; m >= 2048; m >>= 1, ++shift)
        if (m & 1) return std::nullopt;
    const int top = std::bit_width(m) - 1;  // 0 .. 10
    const int exponent = top + shift;
    // Exponent 15 is the largest: 65504 is 2047 shifted by 5, while 65536 needs 16 and is refused.
    if (exponent > 15) return std::nullopt;
    // Shifting the top bit to bit 10 and masking drops the implicit leading 1, leaving the 10
    // stored bits.
    const auto mantissa = static_cast<unsigned>((m << (10 - top)) & 0x3ff);
    return static_cast<std::uint16_t>((v.negative ? 0x8000u : 0u) | static_cast<unsigned>(exponent + 15) << 10 | mantissa);
}

[[noreturn]] void outside(const DataInteger& v, const std::string& dtype) {
    throw std::invalid_argument("value " + v.text() + " lies outside element type " + dtype);
}

template <typename T>
void fill(const std::vector<DataInteger>& values, const DType& t, const std::string& dtype, std::byte* out) {
    // Bytes are swapped only when the dtype's order differs from the machine's; one-byte types
    // never swap.
    bool swap = t.itemsize > 1 && (t.order == '>') != (std::endian::native == std::endian::big);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::optional<T> element = element_of<T>(values[i]);
        if (!element) outside(values[i], dtype);
        put<T>(*element, swap, out + i * sizeof(T));
    }
}

void fill_half(const std::vector<DataInteger>& values, const DType& t, const std::string& dtype, std::byte* out) {
    // A half is always two bytes, so only the order decides.
    bool swap = (t.order == '>') != (std::endian::native == std::endian::big);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::optional<std::uint16_t> bits = half_bits(values[i]);
        if (!bits) outside(values[i], dtype);
        put<std::uint16_t>(*bits, swap, out + i * 2);
    }
}

// Booleans as the codec carries them: one byte each, 0 or 1.
void fill_bool(const std::vector<DataInteger>& values, const std::string& dtype, std::byte* out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i].negative || values[i].magnitude > 1) outside(values[i], dtype);
        out[i] = static_cast<std::byte>(values[i].magnitude);
    }
}

// A piece is read as int64 first and as uint64 only when that fails, so 18446744073709551615 is
// taken; when both fail, the int64 error is rethrown.
DataInteger parse_data_integer(std::string_view piece) {
    try {
        return DataInteger(parse_decimal_integer(piece));
    } catch (const std::invalid_argument&) {
        // above the int64 range: an unsigned integer up to 2**64-1
        try {
            return DataInteger::of_unsigned(parse_decimal_unsigned(piece));
        } catch (const std::invalid_argument&) {
        }
        throw;
    }
}

}  // namespace

// Empty pieces are skipped: "1,,2," gives [1, 2] and an empty text gives no integers.
std::vector<DataInteger> parse_integer_list(std::string_view text) {
    std::vector<DataInteger> out;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) out.push_back(parse_data_integer(piece));
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

NdArray array_of(const std::vector<DataInteger>& values, const std::string& dtype,
                 const std::vector<std::int64_t>& shape) {
    DType t = DType::parse(dtype);
    // The value count lets the shape's lengths be worked out and checked before any byte is
    // written.
    std::vector<std::size_t> lengths = resolve_shape(shape, values.size());
    // The block holds itemsize bytes per value and is shared, so the array's buffer keeps it
    // alive.
    auto block = std::make_shared<std::vector<std::byte>>(values.size() * t.itemsize);
    std::byte* out = block->data();
    const auto no_numbers = [&]() -> std::invalid_argument {
        return std::invalid_argument("element type " + dtype + " is not a number type the message encoding carries");
    };
    // The kind picks the family and the item size the type: "<i2" fills int16, "<f2" fills half
    // bits, and a size outside a family is refused.
    switch (t.kind) {
    case 'u':
        switch (t.itemsize) {
        case 1: fill<std::uint8_t>(values, t, dtype, out); break;
        case 2: fill<std::uint16_t>(values, t, dtype, out); break;
        case 4: fill<std::uint32_t>(values, t, dtype, out); break;
        case 8: fill<std::uint64_t>(values, t, dtype, out); break;
        default: throw no_numbers();
        }
        break;
    case 'i':
        switch (t.itemsize) {
        case 1: fill<std::int8_t>(values, t, dtype, out); break;
        case 2: fill<std::int16_t>(values, t, dtype, out); break;
        case 4: fill<std::int32_t>(values, t, dtype, out); break;
        case 8: fill<std::int64_t>(values, t, dtype, out); break;
        default: throw no_numbers();
        }
        break;
    case 'f':
        switch (t.itemsize) {
        case 2: fill_half(values, t, dtype, out); break;
        case 4: fill<float>(values, t, dtype, out); break;
        case 8: fill<double>(values, t, dtype, out); break;
        default: throw no_numbers();
        }
        break;
    case 'b':
        if (t.itemsize != 1) throw no_numbers();
        fill_bool(values, dtype, out);
        break;
    default: throw no_numbers();
    }
    // The Buffer views the block and shares its ownership, so the block lives as long as the
    // array.
    Buffer buffer(block->data(), block->size(), block);
    return NdArray(dtype, std::move(lengths), std::move(buffer));
}

}  // namespace kel::qo
