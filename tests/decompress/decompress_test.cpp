/*
 * Tests kel's bslz4 and lz4 codecs. It checks bitshuffle transposition on a known input and the
 * frame layout: an 8-byte big-endian total, a 4-byte big-endian block size, then for each block a
 * 4-byte big-endian length and the block bytes. It then round-trips data over element sizes,
 * awkward counts and block sizes, and expects DecompressError for each malformed, oversized or
 * unknown input. frame_bytes makes reproducible detector-like data, hex renders bytes for
 * comparison and be writes the big-endian integers used to hand-build frames.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kel/decompress.hpp"

using kel::DecompressError;

namespace {

// Detector-like data: small counts with a few large values.
std::string frame_bytes(std::size_t count, std::size_t elem_size, unsigned seed) {
    std::mt19937 rng(seed);
    // A Poisson mean of 3 gives mostly small counts, which compress well after bitshuffle.
    std::poisson_distribution<int> counts(3.0);
    std::string out(count * elem_size, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        // Every 97th element is set to all ones, so wide values appear among the small ones.
        std::uint64_t v = (i % 97 == 0) ? ~std::uint64_t{0} : static_cast<std::uint64_t>(counts(rng));
        // Bytes are written little-endian, and b % 8 keeps the shift below 64. With elem_size 1
        // only the low byte survives, so the all-ones element becomes 0xFF.
        for (std::size_t b = 0; b < elem_size; ++b) out[i * elem_size + b] = static_cast<char>((v >> (8 * (b % 8))) & 0xFF);
    }
    return out;
}

std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Each byte becomes two upper-case hex digits, high nibble first.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string be(std::uint64_t v, int n) {
    std::string out;
    // The most significant byte comes first and exactly n bytes are written; for example be(32, 8)
    // is seven zero bytes followed by 0x20.
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
}

}  // namespace

TEST(Bitshuffle, SixteenU2CountingValuesGiveTheKnownRows) {
    std::vector<std::uint16_t> v(16);
    for (std::uint16_t i = 0; i < 16; ++i) v[i] = i;
    // Sixteen 2-byte elements make 16 bit-planes of 16 bits each, so the transposed rows fill 32
    // bytes.
    std::string rows(32, '\0');
    kel::bitshuffle::transpose(reinterpret_cast<const std::byte*>(v.data()), reinterpret_cast<std::byte*>(rows.data()), 16, 2);
    // Values 0 to 15 use only their four low bits. That leaves the first four planes (8 bytes, 16
    // hex digits) carrying bits, and the other 12 planes give 24 zero bytes, which are the 48
    // zeros.
    EXPECT_EQ(hex(rows), "AAAACCCCF0F000FF" + std::string(48, '0'));
    std::vector<std::uint16_t> back(16);
    kel::bitshuffle::untranspose(reinterpret_cast<const std::byte*>(rows.data()), reinterpret_cast<std::byte*>(back.data()), 16, 2);
    EXPECT_EQ(back, v);
}

TEST(Bitshuffle, TheBslz4FrameCarriesTheKnownRowsInItsFirstBlock) {
    std::vector<std::uint16_t> v(16);
    for (std::uint16_t i = 0; i < 16; ++i) v[i] = i;
    std::string raw(reinterpret_cast<const char*>(v.data()), 32);
    std::string framed = kel::compress(raw, "bslz4", 2);
    ASSERT_GE(framed.size(), 16u);
    // The header says the frame holds 32 raw bytes (0x20) in blocks of 8192 bytes (0x2000).
    EXPECT_EQ(hex(framed.substr(0, 12)), "0000000000000020" "00002000");
    // The one block holds the LZ4 form of the transposed rows.
    std::string rows = "\xAA\xAA\xCC\xCC\xF0\xF0" + std::string("\x00\xFF", 2) + std::string(24, '\0');
    // Compressing the rows on their own as lz4, with 1-byte elements and a block size far above
    // their 32 bytes, gives a one-block frame. Dropping its 12-byte header and 4-byte block length
    // leaves the bare compressed block.
    std::string alone = kel::compress(rows, "lz4", 1, 1 << 20);
    std::string block_of_rows = alone.substr(12 + 4);
    EXPECT_EQ(framed.substr(16), block_of_rows);
    // The bslz4 frame's only block length, at bytes 12 to 15, must equal that bare block's size.
    EXPECT_EQ(be(block_of_rows.size(), 4), framed.substr(12, 4));
}

TEST(Decompress, RoundTripsEveryElementSizeAndAwkwardCount) {
    // The counts cover an empty input, inputs shorter than and exactly one 8-element group, and
    // sizes that leave a partial last block of 4096 bytes.
    const std::size_t counts[] = {0, 7, 8, 4103, 3 * 4096 + 5};
    for (const char* algorithm : {"bslz4", "lz4"}) {
        for (std::size_t elem : {1, 2, 4, 8}) {
            for (std::size_t count : counts) {
                SCOPED_TRACE(std::string(algorithm) + " elem " + std::to_string(elem) + " count " + std::to_string(count));
                // The seed mixes count and element size, so each combination gets its own data.
                const std::string raw = frame_bytes(count, elem, static_cast<unsigned>(count * 10 + elem));
                // lz4 is compressed with 4096-byte blocks so that larger inputs span several
                // blocks; bslz4 is given 0 for the block size.
                const std::string packed = kel::compress(raw, algorithm, elem, algorithm == std::string("lz4") ? 4096 : 0);
                kel::Buffer out = kel::decompress(packed, algorithm, elem);
                EXPECT_EQ(out.view(), raw);
            }
        }
    }
}

TEST(Decompress, SmallBlocksAndTheDetectorBlockAgree) {
    const std::string raw = frame_bytes(5000, 4, 1);
    // 64-byte blocks split the 20000 input bytes into many blocks, while 1 << 20 holds them all in
    // one.
    for (std::size_t block : {64, 8192, 1 << 20}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(kel::decompress(kel::compress(raw, "bslz4", 4, block), "bslz4", 4).view(), raw);
    }
}

TEST(Decompress, BadInputsAreCleanErrors) {
    const std::string raw = frame_bytes(4103, 2, 7);
    const std::string good = kel::compress(raw, "bslz4", 2);
    std::string damaged = good;
    // Bytes 20 to 59 fall inside the first block's compressed data, which starts at offset 16, and
    // are overwritten with 0xFF.
    for (std::size_t i = 20; i < damaged.size() && i < 60; ++i) damaged[i] = static_cast<char>(0xFF);
    std::string longer_length = good;
    // The first block's length at offset 12 is set to 1 << 30, far past the end of the input.
    longer_length.replace(12, 4, be(1u << 30, 4));
    struct Case {
        const char* name;
        std::string input;
        std::string algorithm;
        std::size_t elem;
        std::size_t limit;
    };
    // The bomb cases announce huge totals with little data behind them. The first is refused on
    // the header alone, and the second claims a total the case name puts within the limit, so its
    // error must come from 100 zero bytes that cannot supply it.
    const Case cases[] = {
        {"empty", "", "bslz4", 2, kel::default_max_decompressed},
        {"header cut", good.substr(0, 10), "bslz4", 2, kel::default_max_decompressed},
        {"block cut", good.substr(0, good.size() - 20), "bslz4", 2, kel::default_max_decompressed},
        {"trailing byte", good + "x", "bslz4", 2, kel::default_max_decompressed},
        {"damaged block", damaged, "bslz4", 2, kel::default_max_decompressed},
        {"block length past the end", longer_length, "bslz4", 2, kel::default_max_decompressed},
        {"bomb header", be(std::uint64_t{1} << 40, 8) + be(8192, 4), "bslz4", 2, kel::default_max_decompressed},
        {"bomb within the limit", be(200u << 20, 8) + be(8192, 4) + std::string(100, '\0'), "bslz4", 2,
         kel::default_max_decompressed},
        {"over a lower limit", good, "bslz4", 2, 1000},
        {"block not whole elements", be(16, 8) + be(7, 4), "bslz4", 2, kel::default_max_decompressed},
        {"block size 0", be(16, 8) + be(0, 4), "bslz4", 2, kel::default_max_decompressed},
        {"total not whole elements", be(15, 8) + be(8192, 4), "bslz4", 2, kel::default_max_decompressed},
        {"element size 0", good, "bslz4", 0, kel::default_max_decompressed},
        {"lz4 block size 0", be(16, 8) + be(0, 4), "lz4", 1, kel::default_max_decompressed},
        {"lz4 cut", kel::compress(raw, "lz4", 1).substr(0, 40), "lz4", 1, kel::default_max_decompressed},
        {"unknown algorithm", good, "zstd", 2, kel::default_max_decompressed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must fail with DecompressError rather than any other exception or a wrong
        // buffer.
        EXPECT_THROW(kel::decompress(c.input, c.algorithm, c.elem, c.limit), DecompressError);
    }
}

TEST(Decompress, AnLz4BlockAsLongAsItsSizeIsStoredAsItIs) {
    const std::string raw = "abcdefgh";
    // Here the block length (8) equals the block size (8), which marks the block as stored raw, so
    // the 8 bytes after the length are the data itself.
    const std::string framed = be(8, 8) + be(8, 4) + be(8, 4) + raw;
    EXPECT_EQ(kel::decompress(framed, "lz4", 1).view(), raw);
    // Incompressible input is written that way too.
    EXPECT_EQ(kel::compress(raw, "lz4", 1), framed);
}
