// libFuzzer target: any frame reads as a raw map or fails with a DecodeError;
// a map that reads takes two entries and reads again with them, and a frame
// the decoder accepts is still accepted with them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kel/codec.hpp"
#include "kel/raw_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string frame(reinterpret_cast<const char*>(data), size);
    kel::RawMap map;
    try {
        map = kel::read_raw_map(frame);
    } catch (const kel::DecodeError&) {
        return 0;
    }
    const std::string one = kel::encode_string(kel::Value(1)), two = kel::encode_string(kel::Value("two"));
    const std::string spliced = kel::with_entries(map, {{"a", one}, {"type", two}});
    const kel::RawMap again = kel::read_raw_map(spliced);  // a DecodeError here is a finding
    if (!again.find("a") || again.find("a")->value != one || !again.find("type") || again.find("type")->value != two)
        __builtin_trap();
    bool decodes = true;
    try {
        (void)kel::decode_copy(frame);
    } catch (const std::exception&) {
        decodes = false;
    }
    if (decodes) (void)kel::decode_copy(spliced);  // must not throw
    return 0;
}
