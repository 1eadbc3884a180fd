// libFuzzer target: an Eiger stream frame decodes to a value or fails with a
// DecodeError or DecompressError; a compressed block decompresses or fails
// with a DecompressError. The first byte picks what the rest is.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/stream_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        switch (data[0] % 3) {
        case 0: {
            kel::Value v = kel::eiger::decode_frame(kel::Buffer::copy_of(rest));
            try {
                (void)kel::eiger::encode_mirror(kel::eiger::reset_arrays_to_zero(v));
            } catch (const kel::EncodeError&) {
            }
            break;
        }
        case 1: (void)kel::decompress(rest, "bslz4", data[1] % 17, 1 << 20); break;
        case 2: (void)kel::decompress(rest, "lz4", 1, 1 << 20); break;
        }
    } catch (const kel::DecodeError&) {
    } catch (const kel::DecompressError&) {
    }
    return 0;
}
