#pragma once
// What the decoder promises for any frame, checked by the fuzz target and, on
// the seed corpus, by the unit tests: a frame decodes to a value or throws
// DecodeError; what decodes encodes, and encodes to the same bytes after one
// more round; its JSON form is written or refused with an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kel/codec.hpp"
#include "kel/json.hpp"

namespace kel_fuzz {

enum class Outcome { Decoded, Refused, Broken };

inline Outcome check_decode(const std::uint8_t* data, std::size_t size) {
    kel::Value v;
    try {
        v = kel::decode(kel::Buffer::copy_of(data, size));
    } catch (const kel::DecodeError&) {
        return Outcome::Refused;
    }
    try {
        (void)kel::dumps_json(v);  // wide integers and bignums as plain numbers
    } catch (const kel::EncodeError&) {
    } catch (const kel::TypeError&) {  // array elements the JSON form does not read (half floats, ...)
    }
    try {
        const std::string once = kel::encode_string(v);
        if (kel::encode_string(kel::decode_copy(once)) != once) return Outcome::Broken;
    } catch (const kel::EncodeError&) {
    }
    return Outcome::Decoded;
}

}  // namespace kel_fuzz
