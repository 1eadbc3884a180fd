// The decoder fuzz target's seed corpus holds what the decoder must take (wide
// integers, bignums): each seed decodes and keeps the target's promise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../fuzz/decode_property.hpp"

TEST(DecodeFuzzSeeds, EverySeedDecodesAndEncodesBackAsItCame) {
    const std::filesystem::path seeds = std::filesystem::path(KEL_SOURCE_DIR) / "tests/fuzz/corpus/decode_fuzz";
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(kel_fuzz::check_decode(data, bytes.size()), kel_fuzz::Outcome::Decoded);
        EXPECT_EQ(kel::encode_string(kel::decode_copy(bytes)), bytes) << "the seed encodes back to its own bytes";
        ++count;
    }
    EXPECT_GE(count, 9u);
}
