#pragma once
// The message encoding: one CBOR item per frame (RFC 8949). Ndarrays travel as
// tag 40 (row-major) or 1040 (column-major) around [shape, typed array], the
// typed array being an RFC 8746 tag 64-87 on a byte string.
// Decoding is zero copy: byte strings and array data point into the frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kel/buffer.hpp"
#include "kel/tag_resolver.hpp"
#include "kel/value.hpp"

namespace kel {

// An encoded frame in one malloc'd block; release() hands the block to a
// new owner that frees it with std::free.
class Encoded {
public:
    Encoded(unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    Encoded(Encoded&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
    Encoded& operator=(Encoded&&) = delete;
    ~Encoded();
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::string str() const { return std::string(view()); }
    // The block as a shared Buffer (freed when the last copy goes).
    Buffer share() &&;
    unsigned char* release() {
        unsigned char* d = data_;
        data_ = nullptr;
        size_ = 0;
        return d;
    }

private:
    unsigned char* data_;
    std::size_t size_;
};

struct DecodeLimits {
    std::size_t max_depth = 128;  // nesting of lists, maps and tags
};

// Throws EncodeError for a value the encoding cannot carry (a dtype outside
// the typed-array tags, such as booleans or complex numbers). A tagged item is
// written as its tag around its content, a generic array as tag 40 (1040)
// around [shape, list].
Encoded encode(const Value& v);
// Plain CBOR: the same, except that an n-dimensional array (typed or generic)
// has no form and throws EncodeError.
Encoded encode_plain(const Value& v);
std::string encode_string(const Value& v);

// Decodes exactly one item filling the whole frame; throws DecodeError.
// Byte strings and arrays of the result share `frame`'s owner. Tags resolve
// by the message encoding's rules (message_tag_rules).
Value decode(const Buffer& frame, const DecodeLimits& limits = {});
// The same with tags resolved by `resolver`; what it throws ends the decoding
// and reaches the caller unchanged.
Value decode(const Buffer& frame, const TagResolver& resolver, const DecodeLimits& limits = {});
// Copies the bytes first; for tests and small frames.
Value decode_copy(std::string_view bytes);

// RFC 8746 typed-array tag for a dtype text, and back. Throw on types outside it.
std::uint64_t typed_array_tag(const std::string& dtype);
std::string dtype_of_typed_array_tag(std::uint64_t tag);

}  // namespace kel
