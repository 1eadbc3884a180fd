#pragma once
// The detector vendor's compressed blocks.
//
// "bslz4": the bitshuffle HDF5 framing: the total decompressed size (u64,
// big-endian), the block size in bytes (u32, big-endian), then per block a u32
// big-endian length and the LZ4 block of the bit-transposed elements; the last
// block holds the remaining elements rounded down to a multiple of 8 and the
// final (count mod 8) elements follow uncompressed.
// "lz4": the HDF5 LZ4 filter framing: the total size (u64 BE), the block size
// (u32 BE), then per block a u32 BE length and the LZ4 block; a block whose
// length equals its decompressed size is stored as it is.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kel/buffer.hpp"

namespace kel {

// A block that cannot be decompressed (damaged, truncated, oversized) or an
// algorithm that is not known.
struct DecompressError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The largest decompressed size accepted unless told otherwise: the setting
// KEL_DECOMPRESS_MAX_BYTES, 256 MiB when it is not set.
inline constexpr std::size_t default_max_decompressed = std::size_t{256} << 20;
std::size_t max_decompressed_setting();

// Decompresses `encoded`, checking every length against the input before
// anything is allocated: a declared size above `max_size`, a block running
// past the input, a damaged LZ4 block or bytes after the last block throw
// DecompressError. `elem_size` is the element width of "bslz4" (ignored by "lz4").
// `max_size` 0 takes max_decompressed_setting().
Buffer decompress(std::string_view encoded, const std::string& algorithm, std::size_t elem_size,
                  std::size_t max_size = 0);

// The inverse, as the detector writes it. `block_bytes` 0 takes the detector's
// block (8192 bytes for "bslz4", at least 128 elements; one block for "lz4").
std::string compress(std::string_view raw, const std::string& algorithm, std::size_t elem_size,
                     std::size_t block_bytes = 0);

namespace bitshuffle {
// Bit transposition of `count` elements (a multiple of 8) of `elem_size`
// bytes: rows by (element byte, bit 0..7); element i stands at bit i%8 of byte
// i/8 of its row. `in` and `out` hold count * elem_size bytes and do not overlap.
void transpose(const std::byte* in, std::byte* out, std::size_t count, std::size_t elem_size);
void untranspose(const std::byte* in, std::byte* out, std::size_t count, std::size_t elem_size);
}  // namespace bitshuffle

}  // namespace kel
