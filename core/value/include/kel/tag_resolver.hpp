#pragma once
// How the decoder turns a CBOR tag, read together with its decoded content,
// into a value. Tags resolve from the inside out: a resolver sees a tag only
// after every tag inside its content has been resolved. The self-describe tag
// 55799 is dropped by the decoder before any resolver sees it.
#include <cstdint>
#include <functional>
#include <string>

#include "kel/value.hpp"

namespace kel {

using TagResolver = std::function<Value(std::uint64_t tag, Value content)>;

// RFC 8949 bignums: tag 2 around the big-endian bytes of n, tag 3 around
// those of -1 - n.
inline constexpr std::uint64_t kPositiveBignumTag = 2;
inline constexpr std::uint64_t kNegativeBignumTag = 3;

// The message encoding's rules: typed arrays (tags 64-87; 76 is reserved and
// fails), multi-dimensional arrays (40 row-major, 1040 column-major) over a
// typed array or a list; bignums (tags 2 and 3) stay tagged items, so they
// encode back as they came; every other tag gives its content.
Value message_tag_rules(std::uint64_t tag, Value content);

// Building blocks of tag resolvers. Both throw DecodeError.
// A one-dimensional view of the byte string `content` with element type `dtype`
// ("expected byte string in typed array" for other content).
NdArray typed_array(const Value& content, const std::string& dtype);
// [dimensions, contents]: the contents (an n-dimensional array, viewed without
// a copy, or a list, giving a generic array) under the shape `dimensions`
// ("expected array or typed array" for other contents).
Value multi_dim_array(const Value& content, bool column_major);

}  // namespace kel
