#pragma once
// NdArray: element type as a dtype text ("<u2", ">f4", "|u1"), a shape and
// one contiguous, shared, immutable buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "kel/buffer.hpp"

namespace kel {

// A parsed dtype text: byte order '<', '>' or '|', kind 'u', 'i', 'f', 'b', 'c', 'S', ...
struct DType {
    char order = '|';
    char kind = 'u';
    std::size_t itemsize = 1;

    // Parses "<u2", ">f4", "|u1", "u1", "=f8"; a native '=' becomes '<' or '>'.
    static DType parse(const std::string& text);
    // "<u2"; single-byte types are written with '|'.
    std::string str() const;
    bool little_endian() const { return order != '>'; }
    friend bool operator==(const DType&, const DType&) = default;
};

// The dtype text of a C++ element type in native byte order.
template <typename T> std::string dtype_of();

class NdArray {
public:
    NdArray() = default;
    // Checks that the buffer holds exactly product(shape) * itemsize bytes.
    NdArray(const std::string& dtype, std::vector<std::size_t> shape, Buffer data, bool column_major = false);
    // The same for a dtype already parsed.
    NdArray(const DType& type, std::vector<std::size_t> shape, Buffer data, bool column_major = false);

    // A new array holding a copy of `values`, with the given shape.
    template <typename T>
    static NdArray from(const std::vector<T>& values, std::vector<std::size_t> shape) {
        return NdArray(dtype_of<T>(), std::move(shape), Buffer::copy_of(values.data(), values.size() * sizeof(T)));
    }

    const std::string& dtype() const { return dtype_; }
    DType type() const { return DType::parse(dtype_); }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t ndim() const { return shape_.size(); }
    std::size_t count() const;  // number of elements
    std::size_t itemsize() const { return type().itemsize; }
    bool column_major() const { return column_major_; }
    const Buffer& buffer() const { return data_; }
    const std::byte* data() const { return data_.data(); }
    std::size_t nbytes() const { return data_.size(); }

    // Element i converted to double / int64, honouring byte order (unaligned safe).
    double real_at(std::size_t i) const;
    std::int64_t int_at(std::size_t i) const;
    // All elements, converted.
    template <typename T> std::vector<T> to_vector() const {
        std::vector<T> out(count());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(real_at(i));
        return out;
    }

    friend bool operator==(const NdArray& a, const NdArray& b) {
        return a.dtype_ == b.dtype_ && a.shape_ == b.shape_ && a.column_major_ == b.column_major_ && a.data_ == b.data_;
    }

private:
    std::string dtype_ = "|u1";
    std::vector<std::size_t> shape_;
    Buffer data_;
    bool column_major_ = false;
};

}  // namespace kel
