#include "kel/h5/exact.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kel/value.hpp"

namespace kel::h5 {

namespace {

// Every int64, uint64, float and double is exact in x87 extended precision.
static_assert(std::numeric_limits<long double>::digits >= 64, "needs a long double that holds 64-bit integers");

template <typename T> T load(const std::byte* p, bool swap) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swap)
        for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

constexpr bool native_little = std::endian::native == std::endian::little;

// An IEEE 16-bit float's bits as the exact value they stand for.
long double half_value(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const int mantissa = bits & 0x3ff;
    const long double sign = (bits & 0x8000) ? -1.0L : 1.0L;
    if (exponent == 0x1f)
        return mantissa ? std::numeric_limits<long double>::quiet_NaN() : sign * std::numeric_limits<long double>::infinity();
    if (exponent == 0) return sign * std::ldexp(static_cast<long double>(mantissa), -24);  // subnormal
    return sign * std::ldexp(static_cast<long double>(mantissa | 0x400), exponent - 25);
}

// The largest finite 16-bit float.
constexpr long double kHalfMax = 65504.0L;

// Element i as an exact long double.
long double element(const NdArray& a, const DType& t, std::size_t i) {
    const std::byte* p = a.data() + i * t.itemsize;
    const bool swap = t.itemsize > 1 && t.little_endian() != native_little;
    switch (t.kind) {
    case 'b': return std::to_integer<int>(*p) != 0 ? 1 : 0;
    case 'u':
        switch (t.itemsize) {
        case 1: return load<std::uint8_t>(p, false);
        case 2: return load<std::uint16_t>(p, swap);
        case 4: return load<std::uint32_t>(p, swap);
        case 8: return load<std::uint64_t>(p, swap);
        }
        break;
    case 'i':
        switch (t.itemsize) {
        case 1: return load<std::int8_t>(p, false);
        case 2: return load<std::int16_t>(p, swap);
        case 4: return load<std::int32_t>(p, swap);
        case 8: return load<std::int64_t>(p, swap);
        }
        break;
    case 'f':
        if (t.itemsize == 2) return half_value(load<std::uint16_t>(p, swap));
        if (t.itemsize == 4) return load<float>(p, swap);
        if (t.itemsize == 8) return load<double>(p, swap);
        break;
    }
    throw std::invalid_argument("elements of dtype " + t.str() + " are not numbers");
}

std::string text_of(long double v, const DType& from) {
    if (from.kind == 'b') return v != 0 ? "True" : "False";
    if (from.kind == 'u') return std::to_string(static_cast<std::uint64_t>(v));
    if (from.kind == 'i') return std::to_string(static_cast<std::int64_t>(v));
    return repr(Value(static_cast<double>(v)));  // floats are exact in double
}

// Integer mantissa bits of a float type: the integers it holds without gaps.
std::size_t mantissa_bits(std::size_t itemsize) { return itemsize == 2 ? 11 : itemsize == 4 ? 24 : 53; }

// Why the finite v (an element of kind `from`) does not fit the 16-bit float
// type `to`, which no C++ type stands for: as for the wider floats, a float
// within the range takes its precision, and an integer must be held exactly.
std::optional<std::string> half_misfit(long double v, char from, const DType& to) {
    const long double m = std::fabs(v);
    if (m > kHalfMax) return "is out of the range of " + to.str();
    if (from == 'f') return std::nullopt;
    int exponent = 0;
    (void)std::frexp(m, &exponent);  // 2^(exponent-1) <= m < 2^exponent
    const int bits = static_cast<int>(mantissa_bits(2));
    // The significant bits beyond the mantissa must all be zero.
    if (exponent > bits && std::fmod(m, std::ldexp(1.0L, exponent - bits)) != 0) {
        return "is an integer that " + to.str() + " does not hold exactly";
    }
    return std::nullopt;
}

// Conversions that keep every possible element.
bool always_exact(const DType& from, const DType& to) {
    if (from.kind == 'b') return true;
    if (from.kind == to.kind) return to.itemsize >= from.itemsize;
    if (from.kind == 'u' && to.kind == 'i') return to.itemsize > from.itemsize;
    if ((from.kind == 'u' || from.kind == 'i') && to.kind == 'f') return 8 * from.itemsize <= mantissa_bits(to.itemsize);
    return false;
}

// Why v (an element of kind `from`) does not fit `to`, or nothing.
std::optional<std::string> misfit(long double v, char from, const DType& to) {
    if (to.kind == 'f') {
        if (std::isnan(v) || std::isinf(v)) return std::nullopt;
        if (to.itemsize == 2) return half_misfit(v, from, to);
        const long double max = to.itemsize == 4 ? std::numeric_limits<float>::max() : std::numeric_limits<double>::max();
        if (std::fabs(v) > max) return "is out of the range of " + to.str();
        if (from == 'f') return std::nullopt;  // a float takes the dataset's precision
        const long double back = to.itemsize == 4 ? static_cast<long double>(static_cast<float>(v))
                                                  : static_cast<long double>(static_cast<double>(v));
        if (back != v) return "is an integer that " + to.str() + " does not hold exactly";
        return std::nullopt;
    }
    if (std::isnan(v) || std::isinf(v)) return "is not a whole number for " + to.str();
    if (v != std::trunc(v)) return "would lose its fraction in " + to.str();
    const std::size_t bits = 8 * to.itemsize;
    if (to.kind == 'u') {
        if (v < 0) return "is negative and " + to.str() + " is unsigned";
        const long double max = std::ldexp(1.0L, static_cast<int>(bits)) - 1;
        if (v > max) return "is out of the range of " + to.str();
        return std::nullopt;
    }
    const long double limit = std::ldexp(1.0L, static_cast<int>(bits) - 1);
    if (v < -limit || v > limit - 1) return "is out of the range of " + to.str();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> inexact(const NdArray& values, const std::string& to_dtype) {
    const DType from = values.type();
    const DType to = DType::parse(to_dtype);
    const bool numeric_from = from.kind == 'b' || from.kind == 'u' || from.kind == 'i' || from.kind == 'f';
    if (!numeric_from) return "elements of dtype " + values.dtype() + " are not numbers";
    if (to.kind == 'b') {
        if (from.kind == 'b') return std::nullopt;
        return "numbers of dtype " + values.dtype() + " are not booleans";
    }
    if (to.kind != 'u' && to.kind != 'i' && to.kind != 'f') return "numbers do not go into elements of dtype " + to_dtype;
    if (always_exact(from, to)) return std::nullopt;
    const std::size_t n = values.count();
    for (std::size_t i = 0; i < n; ++i) {
        const long double v = element(values, from, i);
        if (auto why = misfit(v, from.kind, to)) {
            const std::string which = values.ndim() == 0 ? "value " : "element " + std::to_string(i) + " = ";
            return which + text_of(v, from) + " " + *why;
        }
    }
    return std::nullopt;
}

}  // namespace kel::h5
