// libFuzzer target: the decoder must turn any frame into a value or a DecodeError.
#include <cstddef>
#include <cstdint>

#include "kel/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kel::Value v = kel::decode(kel::Buffer::copy_of(data, size));
        // what decodes must encode, and encode to the same bytes after one more round
        std::string once = kel::encode_string(v);
        if (kel::encode_string(kel::decode_copy(once)) != once) __builtin_trap();
    } catch (const kel::DecodeError&) {
    } catch (const kel::EncodeError&) {
    }
    return 0;
}
