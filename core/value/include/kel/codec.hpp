#pragma once
// The message encoding: one CBOR item per frame (RFC 8949). Ndarrays travel as
// tag 40 (row-major) or 1040 (column-major) around [shape, elements] (RFC 8746):
//  - numeric dtypes: the elements are a typed array, a tag 64-87 on a byte
//    string;
//  - booleans ("|b1"), which have no typed-array tag: the elements are a
//    homogeneous array, tag 41 around a list of CBOR true/false (one byte
//    each). Any RFC 8746 reader sees a boolean array; ours decodes tag 41
//    around a list of booleans (the empty list included) as a "|b1" array.
//    A "|b1" element byte other than 0 or 1 is refused when encoding.
// Every CBOR integer decodes exactly: int64 where it fits, else a wide integer
// (2**63 .. 2**64-1, -2**64 .. -2**63-1) that encodes back as the same item;
// bignums (tags 2 and 3) stay tagged items around their bytes.
// Decoding is zero copy: byte strings and typed-array data point into the
// frame (boolean arrays are packed into a buffer of their own).
//
// What one frame may cost to decode is bounded: nesting depth, and a budget of
// data items per frame (every number, text, byte string, list, map, key and
// tag counts one; the elements of a boolean array cost a byte each and do not
// count). The process-wide budget is the setting KEL_DECODE_MAX_ITEMS
// (environment), default 1000000.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// The item budget of a frame when KEL_DECODE_MAX_ITEMS is not set.
inline constexpr std::size_t kDefaultDecodeMaxItems = 1000000;
// KEL_DECODE_MAX_ITEMS, read once per process; throws DecodeError naming the
// setting when it is not a positive whole number.
std::size_t decode_max_items_setting();

struct DecodeLimits {
    std::size_t max_depth = 128;  // nesting of lists, maps and tags
    std::size_t max_items = 0;    // data items per frame; 0: the process-wide setting
};

// Throws EncodeError for a value the encoding cannot carry (complex numbers,
// fixed-width texts such as "|S4", "<u16", a "|b1" byte other than 0 or 1).
// A tagged item is written as its tag around its content, a generic array as
// tag 40 (1040) around [shape, list].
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
// Checks the frame exactly as decode does (the same DecodeError where decode
// throws one) without building its value, and gives the entry `key` of the
// top-level map: nullopt when the frame is no map or has no such key. The
// entry's bytes and arrays share `frame`'s owner. Far cheaper than decode
// where only one entry of a record is looked at.
std::optional<Value> decode_entry(const Buffer& frame, std::string_view key, const DecodeLimits& limits = {});
// Copies the bytes first; for tests and small frames.
Value decode_copy(std::string_view bytes);

// RFC 8746 typed-array tag for a dtype text, and back. Throw on types outside it.
std::uint64_t typed_array_tag(const std::string& dtype);
std::string dtype_of_typed_array_tag(std::uint64_t tag);

}  // namespace kel
