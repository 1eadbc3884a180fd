/*
 * Turns tagged items from a decoded message into values. Typed-array tags become one-dimensional
 * NdArrays, and tags 40 and 1040 become multi-dimensional NdArrays or GenericArrays. Bignum tags
 * stay Tagged, and every other tag is dropped, leaving its bare content. Malformed content throws
 * DecodeError.
 */
#include "kel/tag_resolver.hpp"

#include "kel/codec.hpp"

namespace kel {

NdArray typed_array(const Value& content, const std::string& dtype) {
    if (!content.is_bytes()) throw DecodeError("expected byte string in typed array");
    const Buffer& b = content.as_bytes().buf;
    const DType type = DType::parse(dtype);
    const std::size_t item = type.itemsize;
    // Example: 12 bytes of a type with itemsize 4 give 3 elements, while 10 bytes are refused.
    if (b.size() % item != 0) {
        throw DecodeError("typed array of " + type.str() + " has " + std::to_string(b.size()) +
                          " bytes, not a multiple of " + std::to_string(item));
    }
    return NdArray(type, {b.size() / item}, b);
}

Value multi_dim_array(const Value& content, bool column_major) {
    const std::string what = column_major ? "multi-dimensional array (tag 1040)" : "multi-dimensional array (tag 40)";
    if (!content.is_list() || content.as_list().size() != 2) throw DecodeError(what + " must be a list of two items");
    const List& parts = content.as_list();
    if (!parts[0].is_list()) throw DecodeError(what + ": dimensions must be a list");
    std::vector<std::size_t> shape;
    for (const Value& d : parts[0].as_list()) {
        // Each dimension must be a non-negative int.
        if (!d.is_int() || d.as_int() < 0) throw DecodeError(what + ": dimensions must be counts");
        shape.push_back(static_cast<std::size_t>(d.as_int()));
    }
    // Any TypeError from either array constructor, such as GenericArray's count mismatch, is
    // rethrown as a DecodeError that names the tag.
    try {
        if (parts[1].is_array()) {
            const NdArray& flat = parts[1].as_array();
            return NdArray(flat.dtype(), std::move(shape), flat.buffer(), column_major);
        }
        if (parts[1].is_list()) return GenericArray(std::move(shape), parts[1].as_list(), column_major);
    } catch (const TypeError& e) {
        throw DecodeError(what + ": " + e.what());
    }
    // Reached when the second item is neither a typed array nor a list.
    throw DecodeError("expected array or typed array");
}

Value message_tag_rules(std::uint64_t tag, Value content) {
    if (tag >= 64 && tag <= 87) return typed_array(content, dtype_of_typed_array_tag(tag));
    if (tag == 40 || tag == 1040) return multi_dim_array(content, tag == 1040);
    // Bignums stay tagged: their bytes are a number no other value kind holds.
    if (tag == kPositiveBignumTag || tag == kNegativeBignumTag) return Tagged(tag, std::move(content));
    return content;  // other tags (dates, ...) carry their content as it is
}

}  // namespace kel
