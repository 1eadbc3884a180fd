// Integer texts and the arrays they become.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kel/qo/sensor_node.hpp"
#include "kel/shape_text.hpp"

namespace kel::qo {

namespace {

// Writes v into `out` as one element of the type, in the type's byte order.
template <typename T> void put(std::int64_t v, bool swap, std::byte* out) {
    T element = static_cast<T>(v);
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &element, sizeof(T));
    if (swap)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    std::memcpy(out, raw, sizeof(T));
}

template <typename T> bool fits(std::int64_t v) {
    if constexpr (std::is_floating_point_v<T>) {
        // Only integers the type holds exactly.
        T f = static_cast<T>(v);
        return std::isfinite(f) && f >= static_cast<T>(-9.3e18) && f <= static_cast<T>(9.2e18) &&
               static_cast<std::int64_t>(f) == v;
    } else if constexpr (std::is_signed_v<T>) {
        return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
    } else {
        return v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<T>::max();
    }
}

template <typename T>
void fill(const std::vector<std::int64_t>& values, const DType& t, const std::string& dtype, std::byte* out) {
    bool swap = t.itemsize > 1 && (t.order == '>') != (std::endian::native == std::endian::big);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!fits<T>(values[i]))
            throw std::invalid_argument("value " + std::to_string(values[i]) + " lies outside element type " + dtype);
        put<T>(values[i], swap, out + i * sizeof(T));
    }
}

}  // namespace

std::vector<std::int64_t> parse_integer_list(std::string_view text) {
    std::vector<std::int64_t> out;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (!piece.empty()) out.push_back(parse_decimal_integer(piece));
        if (comma == std::string_view::npos) break;
        text = text.substr(comma + 1);
    }
    return out;
}

NdArray array_of(const std::vector<std::int64_t>& values, const std::string& dtype,
                 const std::vector<std::int64_t>& shape) {
    DType t = DType::parse(dtype);
    std::vector<std::size_t> lengths = resolve_shape(shape, values.size());
    auto block = std::make_shared<std::vector<std::byte>>(values.size() * t.itemsize);
    std::byte* out = block->data();
    switch (t.kind) {
    case 'u':
        switch (t.itemsize) {
        case 1: fill<std::uint8_t>(values, t, dtype, out); break;
        case 2: fill<std::uint16_t>(values, t, dtype, out); break;
        case 4: fill<std::uint32_t>(values, t, dtype, out); break;
        case 8: fill<std::uint64_t>(values, t, dtype, out); break;
        default: throw std::invalid_argument("element type " + dtype + " is not a number type");
        }
        break;
    case 'i':
        switch (t.itemsize) {
        case 1: fill<std::int8_t>(values, t, dtype, out); break;
        case 2: fill<std::int16_t>(values, t, dtype, out); break;
        case 4: fill<std::int32_t>(values, t, dtype, out); break;
        case 8: fill<std::int64_t>(values, t, dtype, out); break;
        default: throw std::invalid_argument("element type " + dtype + " is not a number type");
        }
        break;
    case 'f':
        switch (t.itemsize) {
        case 4: fill<float>(values, t, dtype, out); break;
        case 8: fill<double>(values, t, dtype, out); break;
        default: throw std::invalid_argument("element type " + dtype + " is not a number type");
        }
        break;
    default: throw std::invalid_argument("element type " + dtype + " is not a number type");
    }
    Buffer buffer(block->data(), block->size(), block);
    return NdArray(dtype, std::move(lengths), std::move(buffer));
}

}  // namespace kel::qo
