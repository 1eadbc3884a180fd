/*
 * Parses dtype strings made of a byte order, a kind letter and an item size, and reads elements
 * from an NdArray's raw byte buffer as double or int64. The constructor checks that the shape's
 * element count times the item size equals the buffer length exactly, so element reads can address
 * bytes at i * itemsize once i is below count(). load copies the bytes into a local buffer and
 * reverses them when the stored order differs from the host's, which also avoids unaligned reads
 * from the buffer.
 */
#include "kel/ndarray.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "kel/errors.hpp"

namespace kel {

namespace {
constexpr char native_order = std::endian::native == std::endian::little ? '<' : '>';

// Copying through memcpy keeps reads legal at any alignment. A swap reverses all sizeof(T) bytes.
template <typename T> T load(const std::byte* p, bool swap) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, p, sizeof(T));
    if (swap) {
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(raw[i], raw[sizeof(T) - 1 - i]);
    }
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
}
}  // namespace

// Examples: "<f8" gives order '<', kind 'f', size 8; "i4" and "=u2" take the host order; "u1" gets
// '|'. An empty string, an unknown kind letter, missing or non-digit size characters, and a zero
// size all throw.
DType DType::parse(const std::string& text) {
    DType t;
    std::size_t pos = 0;
    if (!text.empty() && (text[0] == '<' || text[0] == '>' || text[0] == '|' || text[0] == '=')) {
        t.order = text[0] == '=' ? native_order : text[0];
        pos = 1;
    } else {
        t.order = native_order;
    }
    if (pos >= text.size()) throw TypeError("invalid dtype '" + text + "'");
    t.kind = text[pos++];
    if (std::string_view("biufcSUV").find(t.kind) == std::string_view::npos) throw TypeError("invalid dtype '" + text + "'");
    if (pos >= text.size()) throw TypeError("invalid dtype '" + text + "'");
    std::size_t n = 0;
    for (; pos < text.size(); ++pos) {
        // Once n passes 2**20 any further digit is refused. The item size therefore stays near
        // 10.5 million or below, and n * 10 cannot overflow.
        if (text[pos] < '0' || text[pos] > '9' || n > (1u << 20)) throw TypeError("invalid dtype '" + text + "'");
        n = n * 10 + static_cast<std::size_t>(text[pos] - '0');
    }
    if (n == 0) throw TypeError("invalid dtype '" + text + "'");
    t.itemsize = n;
    if (n == 1) t.order = '|';
    return t;
}

std::string DType::str() const {
    // Single-byte items always print '|', whatever order they were built with.
    char order_char = itemsize == 1 ? '|' : order;
    return std::string(1, order_char) + kind + std::to_string(itemsize);
}

template <> std::string dtype_of<std::uint8_t>() { return "|u1"; }
template <> std::string dtype_of<std::int8_t>() { return "|i1"; }
template <> std::string dtype_of<std::uint16_t>() { return std::string(1, native_order) + "u2"; }
template <> std::string dtype_of<std::int16_t>() { return std::string(1, native_order) + "i2"; }
template <> std::string dtype_of<std::uint32_t>() { return std::string(1, native_order) + "u4"; }
template <> std::string dtype_of<std::int32_t>() { return std::string(1, native_order) + "i4"; }
template <> std::string dtype_of<std::uint64_t>() { return std::string(1, native_order) + "u8"; }
template <> std::string dtype_of<std::int64_t>() { return std::string(1, native_order) + "i8"; }
template <> std::string dtype_of<float>() { return std::string(1, native_order) + "f4"; }
template <> std::string dtype_of<double>() { return std::string(1, native_order) + "f8"; }
template <> std::string dtype_of<bool>() { return "|b1"; }

NdArray::NdArray(const std::string& dtype, std::vector<std::size_t> shape, Buffer data, bool column_major)
    : NdArray(DType::parse(dtype), std::move(shape), std::move(data), column_major) {}

NdArray::NdArray(const DType& t, std::vector<std::size_t> shape, Buffer data, bool column_major)
    : dtype_(t.str()), shape_(std::move(shape)), data_(std::move(data)), column_major_(column_major) {
    std::size_t n = 1;
    for (std::size_t d : shape_) {
        // Refuses a product that would exceed SIZE_MAX. A zero dimension makes the count 0 and
        // skips the division.
        if (d != 0 && n > SIZE_MAX / d) throw TypeError("array shape overflows");
        n *= d;
    }
    // The first test keeps n * itemsize from overflowing before it is compared with the buffer
    // size.
    if (n > SIZE_MAX / t.itemsize || n * t.itemsize != data_.size()) {
        throw TypeError("array of dtype " + dtype_ + " and " + std::to_string(n) + " elements does not match its " +
                        std::to_string(data_.size()) + " bytes");
    }
}

std::size_t NdArray::count() const {
    std::size_t n = 1;
    // The constructor has already checked that this product does not overflow.
    for (std::size_t d : shape_) n *= d;
    return n;
}

double NdArray::real_at(std::size_t i) const {
    DType t = type();
    if (i >= count()) throw std::out_of_range("array index out of range");
    const std::byte* p = data_.data() + i * t.itemsize;
    // One-byte items never swap. Multi-byte items swap when their order is not the host's; a '|'
    // order on a multi-byte type also swaps.
    bool swap = t.itemsize > 1 && t.order != native_order;
    switch (t.kind) {
    case 'b': return std::to_integer<int>(*p) != 0 ? 1.0 : 0.0;
    case 'u':
        switch (t.itemsize) {
        case 1: return static_cast<double>(load<std::uint8_t>(p, false));
        case 2: return static_cast<double>(load<std::uint16_t>(p, swap));
        case 4: return static_cast<double>(load<std::uint32_t>(p, swap));
        case 8: return static_cast<double>(load<std::uint64_t>(p, swap));
        }
        break;
    case 'i':
        switch (t.itemsize) {
        case 1: return static_cast<double>(load<std::int8_t>(p, false));
        case 2: return static_cast<double>(load<std::int16_t>(p, swap));
        case 4: return static_cast<double>(load<std::int32_t>(p, swap));
        case 8: return static_cast<double>(load<std::int64_t>(p, swap));
        }
        break;
    case 'f':
        switch (t.itemsize) {
        case 4: return static_cast<double>(load<float>(p, swap));
        case 8: return load<double>(p, swap);
        }
        break;
    }
    // Reached for kinds c, S, U and V and for sizes without a case above, such as f2 or i3.
    throw TypeError("cannot read elements of dtype " + dtype_ + " as numbers");
}

// 64-bit integers are loaded directly, because a double holds only 53 bits of precision. A u8
// above INT64_MAX wraps to a negative value. Smaller integer and bool types go through real_at,
// which is exact for them. Reals are truncated toward zero by the cast.
std::int64_t NdArray::int_at(std::size_t i) const {
    DType t = type();
    if (t.kind == 'i' || t.kind == 'u' || t.kind == 'b') {
        if (i >= count()) throw std::out_of_range("array index out of range");
        const std::byte* p = data_.data() + i * t.itemsize;
        bool swap = t.itemsize > 1 && t.order != native_order;
        if (t.kind == 'i' && t.itemsize == 8) return load<std::int64_t>(p, swap);
        if (t.kind == 'u' && t.itemsize == 8) return static_cast<std::int64_t>(load<std::uint64_t>(p, swap));
    }
    return static_cast<std::int64_t>(real_at(i));
}

}  // namespace kel
