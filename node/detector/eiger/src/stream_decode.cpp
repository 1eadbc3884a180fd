/*
 * Decodes a detector frame, resolving its tags through a table built on first use. Tag 40 and tag
 * 1040 map to multi-dimensional arrays in row and column order. Tags 64 to 87 map to typed arrays,
 * and tag 56500 to a compressed block, which is decompressed into bytes. Any other tag is kept as
 * a Tagged value.
 */
#include "kel/eiger/stream_decode.hpp"

#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/tag_resolver.hpp"

namespace kel::eiger {

NdArray decode_typed_array(const Tagged& tag, const std::string& dtype) { return typed_array(tag.content(), dtype); }

Value decode_multi_dim_array(const Tagged& tag, bool column_major) {
    return multi_dim_array(tag.content(), column_major);
}

Value decode_dectris_compression(const Tagged& tag) {
    const Value& c = tag.content();
    // Example: [<text>, 4, <bytes>] decompresses the bytes with the named algorithm and an element
    // size of 4.
    if (!c.is_list() || c.as_list().size() != 3) {
        throw DecodeError("compressed block (tag 56500) must be [algorithm, elem_size, encoded], not " + repr(c));
    }
    const Value& algorithm = c.as_list()[0];
    const Value& elem_size = c.as_list()[1];
    const Value& encoded = c.as_list()[2];
    // A negative element size is rejected before the cast to size_t.
    if (!algorithm.is_text() || !elem_size.is_int() || elem_size.as_int() < 0 || !encoded.is_bytes()) {
        throw DecodeError("compressed block (tag 56500) must be [text, count, bytes], not [" + repr(algorithm) + ", " +
                          repr(elem_size) + ", " + std::string(encoded.kind_name()) + "]");
    }
    return Value(Bytes(decompress(encoded.as_bytes().view(), algorithm.as_text(),
                                  static_cast<std::size_t>(elem_size.as_int()))));
}

const std::map<std::uint64_t, TagDecoder>& tag_decoders() {
    // The lambda fills the table once, on the first call, and later calls return the same map.
    static const std::map<std::uint64_t, TagDecoder> table = [] {
        std::map<std::uint64_t, TagDecoder> t;
        t[40] = [](const Tagged& tag) { return decode_multi_dim_array(tag, false); };
        // Each typed-array tag gets its dtype worked out once, when the table is built, and
        // captured in its decoder.
        for (std::uint64_t n = 64; n <= 87; ++n) {
            if (n == 76) continue;  // reserved by RFC 8746
            t[n] = [dtype = dtype_of_typed_array_tag(n)](const Tagged& tag) {
                return Value(decode_typed_array(tag, dtype));
            };
        }
        t[1040] = [](const Tagged& tag) { return decode_multi_dim_array(tag, true); };
        t[56500] = [](const Tagged& tag) { return decode_dectris_compression(tag); };
        return t;
    }();
    return table;
}

Value tag_hook(const Tagged& tag) {
    const auto& table = tag_decoders();
    auto it = table.find(tag.tag());
    // An unknown tag is returned as it stands, so the frame still decodes.
    if (it == table.end()) return Value(tag);
    return it->second(tag);
}

Value decode_frame(const Buffer& frame) {
    // The resolver is built once and shared by every frame.
    static const TagResolver resolver = [](std::uint64_t tag, Value content) {
        return tag_hook(Tagged(tag, std::move(content)));
    };
    return decode(frame, resolver);
}

}  // namespace kel::eiger
