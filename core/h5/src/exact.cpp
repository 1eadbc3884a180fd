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
std::size_t mantissa_bits(std::size_t itemsize) { return itemsize == 4 ? 24 : 53; }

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
