#pragma once
// Decoding of the Eiger detector's CBOR stream: every tag resolves through
// tag_hook, which looks its number up in tag_decoders. Typed arrays (64-75,
// 77-87) become views of their byte string, multi-dimensional arrays (40
// row-major, 1040 column-major) give their contents a shape without copying or
// reordering, the vendor's compressed block (56500) becomes the decompressed
// bytes; every other tag stays in the tree as a tagged item.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "kel/buffer.hpp"
#include "kel/value.hpp"

namespace kel::eiger {

using TagDecoder = std::function<Value(const Tagged&)>;

// A one-dimensional array of `dtype` over the tag's byte string (no copy).
// DecodeError "expected byte string in typed array" for other content.
NdArray decode_typed_array(const Tagged& tag, const std::string& dtype);
// [dimensions, contents]: a typed array under the shape, or a list as a
// generic array. DecodeError "expected array or typed array" for other contents.
Value decode_multi_dim_array(const Tagged& tag, bool column_major);
// [algorithm, elem_size, encoded]: the decompressed bytes (kel::decompress,
// whose DecompressError passes through unchanged).
Value decode_dectris_compression(const Tagged& tag);

// The 26 decoders by tag number, built once.
const std::map<std::uint64_t, TagDecoder>& tag_decoders();
// The table's decoder for the tag, or the tagged item itself.
Value tag_hook(const Tagged& tag);

// One stream frame as one CBOR item, tags resolved through tag_hook (the
// self-describe mark the detector wraps messages in is dropped). Byte strings
// and arrays share the frame. Throws on any failure; no partial tree.
Value decode_frame(const Buffer& frame);

}  // namespace kel::eiger
