// libFuzzer target: the decoder must turn any frame into a value or a
// DecodeError (decode_property.hpp); seeds in corpus/decode_fuzz.
#include "decode_property.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (kel_fuzz::check_decode(data, size) == kel_fuzz::Outcome::Broken) __builtin_trap();
    return 0;
}
