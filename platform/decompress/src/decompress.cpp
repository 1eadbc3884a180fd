/*
 * Decodes and encodes the two block framings. A Reader walks the input and throws DecompressError
 * on any overrun. declared_total bounds the size before Output allocates. bslz4 blocks are
 * LZ4-decoded into scratch and then untransposed into place, while lz4 blocks decode straight into
 * the output or are copied when stored. compress writes the same framing, and append_lz4 emits
 * each length-prefixed block.
 */
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "kel/decompress.hpp"
#include "kel/env_setting.hpp"

namespace kel {

namespace {

constexpr std::size_t detector_block_bytes = 8192;
// Floor on the default bslz4 block: 128-byte elements give 8192/128 = 64, which is raised to 128
// elements.
constexpr std::size_t min_block_elems = 128;

// Big-endian: bytes 00 00 20 00 with n = 4 give 8192.
std::uint64_t read_be(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Writes the low n bytes, most significant first; higher bits are dropped.
void write_be(std::string& out, std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the framing step by step, never past the end of the input.
class Reader {
public:
    Reader(std::string_view in, const char* algorithm) : in_(in), algorithm_(algorithm) {}
    std::uint64_t be(std::size_t n, const char* what) { return read_be(take(n, what), n); }
    const char* take(std::size_t n, const char* what) {
        // Compared as a subtraction, since pos_ never exceeds the size, so a huge n cannot wrap
        // pos_ + n.
        if (n > in_.size() - pos_) {
            fail(std::string(what) + " at byte " + std::to_string(pos_) + " runs past the end of " +
                 std::to_string(in_.size()) + " bytes");
        }
        const char* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }
    // Called after the last block so trailing bytes are rejected, not ignored.
    void finish() {
        if (pos_ != in_.size()) fail(std::to_string(in_.size() - pos_) + " bytes after the last block");
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw DecompressError(std::string(algorithm_) + " block: " + what);
    }

private:
    std::string_view in_;
    const char* algorithm_;
    std::size_t pos_ = 0;
};

// An output block whose pages are not touched before they are written.
struct Output {
    std::shared_ptr<std::byte[]> block;
    std::size_t size = 0;
    // Bytes are left uninitialised because every byte is overwritten by a decoded block or copy.
    // At least one byte is allocated even for a zero total, while size stays 0.
    explicit Output(std::size_t n) : block(std::make_shared_for_overwrite<std::byte[]>(n ? n : 1)), size(n) {}
    std::byte* data() { return block.get(); }
    Buffer buffer() && {
        std::byte* p = block.get();
        // The aliasing constructor makes the Buffer own the block while pointing at its bytes; the
        // rvalue qualifier means the Output is moved from.
        return Buffer(p, size, std::shared_ptr<const void>(std::move(block), p));
    }
};

// The declared size, checked against the limit and against what the input can
// hold (an LZ4 block expands at most about 255 times) before anything is allocated.
std::size_t declared_total(Reader& r, std::size_t input_size, std::size_t max_size) {
    const std::uint64_t total = r.be(8, "total size");
    if (total > max_size) {
        r.fail("declares " + std::to_string(total) + " bytes, more than the limit of " + std::to_string(max_size));
    }
    // Example: a 1000-byte input may declare at most 256064 bytes.
    if (total > std::uint64_t{input_size} * 256 + 64) {
        r.fail("declares " + std::to_string(total) + " bytes, more than " + std::to_string(input_size) +
               " bytes can hold");
    }
    return static_cast<std::size_t>(total);
}

// One LZ4 block of `length` bytes that must give exactly `expected` bytes.
void lz4_body(Reader& r, std::size_t length, std::byte* out, std::size_t expected) {
    const char* src = r.take(length, "block");
    // The bytes are taken first, so an overrun is reported before the int range is checked for the
    // LZ4 call.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) r.fail("block too long");
    const int got = LZ4_decompress_safe(src, reinterpret_cast<char*>(out), static_cast<int>(length),
                                        static_cast<int>(expected));
    // A negative result marks a damaged block; a short but valid result is rejected too.
    if (got < 0 || static_cast<std::size_t>(got) != expected) {
        r.fail("damaged LZ4 block (" + std::to_string(length) + " bytes, " + std::to_string(expected) +
               " expected out, got " + std::to_string(got) + ")");
    }
}

Buffer bslz4_decompress(std::string_view encoded, std::size_t elem_size, std::size_t max_size) {
    Reader r(encoded, "bslz4");
    // Checked before any division by the element size.
    if (elem_size == 0) r.fail("element size 0");
    const std::size_t total = declared_total(r, encoded.size(), max_size);
    const std::size_t block_bytes = r.be(4, "block size");
    if (total % elem_size != 0) {
        r.fail("total size " + std::to_string(total) + " is not a multiple of the element size " + std::to_string(elem_size));
    }
    const std::size_t block_elems = block_bytes / elem_size;
    // Example with 4-byte elements: 8192 gives 2048 elements and passes; 8190 is not whole
    // elements and 8188 gives 2047, not a multiple of 8.
    if (block_bytes % elem_size != 0 || block_elems == 0 || block_elems % 8 != 0) {
        r.fail("block size " + std::to_string(block_bytes) + " is not a positive multiple of 8 elements of " +
               std::to_string(elem_size) + " bytes");
    }
    const std::size_t count = total / elem_size;
    Output out(total);
    // Holds one decoded block before it is untransposed, because transposition needs separate
    // input and output.
    std::unique_ptr<std::byte[]> scratch(new std::byte[std::min(block_bytes, total) + 1]);
    std::size_t done = 0;
    while (count - done >= 8) {
        // Example: 2060 elements with 2048-element blocks decode 2048, then 8, leaving 4 for the
        // raw tail.
        const std::size_t n = std::min(block_elems, (count - done) / 8 * 8);
        lz4_body(r, r.be(4, "block length"), scratch.get(), n * elem_size);
        bitshuffle::untranspose(scratch.get(), out.data() + done * elem_size, n, elem_size);
        done += n;
    }
    const std::size_t rest = (count - done) * elem_size;
    // The final count mod 8 elements follow the last block uncompressed.
    if (rest) std::memcpy(out.data() + done * elem_size, r.take(rest, "trailing elements"), rest);
    r.finish();
    return std::move(out).buffer();
}

Buffer lz4_decompress(std::string_view encoded, std::size_t max_size) {
    Reader r(encoded, "lz4");
    const std::size_t total = declared_total(r, encoded.size(), max_size);
    std::size_t block_bytes = r.be(4, "block size");
    // A zero block with a nonzero total would give n = 0 and the loop would never advance.
    if (total > 0 && block_bytes == 0) r.fail("block size 0");
    Output out(total);
    for (std::size_t done = 0; done < total;) {
        const std::size_t n = std::min(block_bytes, total - done);
        // A block as long as its decompressed size is stored as it is.
        const std::size_t length = r.be(4, "block length");
        // A block that compresses to exactly its own size cannot be told apart, so this length
        // always means stored.
        if (length == n) {
            std::memcpy(out.data() + done, r.take(n, "stored block"), n);
        } else {
            lz4_body(r, length, out.data() + done, n);
        }
        done += n;
    }
    r.finish();
    return std::move(out).buffer();
}

// Reserves a 4-byte length slot plus the LZ4 bound, compresses behind it, then either stores the
// input raw or shrinks to fit and fills the slot. Only the lz4 framing stores blocks, because the
// bslz4 decoder always runs LZ4.
void append_lz4(std::string& out, const char* src, std::size_t n, bool store_incompressible) {
    const int bound = LZ4_compressBound(static_cast<int>(n));
    const std::size_t at = out.size();
    out.resize(at + 4 + static_cast<std::size_t>(bound));
    const int len = LZ4_compress_default(src, out.data() + at + 4, static_cast<int>(n), bound);
    if (len <= 0) throw DecompressError("LZ4 compression failed");
    // Stored also when len equals n, since the decoder would read a compressed block of that
    // length as stored.
    if (store_incompressible && static_cast<std::size_t>(len) >= n) {
        out.resize(at);
        write_be(out, n, 4);
        out.append(src, n);
        return;
    }
    out.resize(at + 4 + static_cast<std::size_t>(len));
    // Fills the reserved slot in place, big-endian as write_be does.
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((static_cast<std::uint32_t>(len) >> (8 * (3 - i))) & 0xFF);
}

}  // namespace

const EnvSetting kMaxDecompressed{"KEL_DECOMPRESS_MAX_BYTES", default_max_decompressed};

std::size_t max_decompressed_setting() {
    return kMaxDecompressed.read();
}

Buffer decompress(std::string_view encoded, const std::string& algorithm, std::size_t elem_size, std::size_t max_size) {
    // A max_size of 0 selects the environment setting.
    if (max_size == 0) max_size = max_decompressed_setting();
    if (algorithm == "bslz4") return bslz4_decompress(encoded, elem_size, max_size);
    if (algorithm == "lz4") return lz4_decompress(encoded, max_size);
    throw DecompressError("unknown compression algorithm '" + algorithm + "'");
}

std::string compress(std::string_view raw, const std::string& algorithm, std::size_t elem_size, std::size_t block_bytes) {
    // Keeps every size passed to LZ4 within its int range.
    if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) throw DecompressError("input too large to compress");
    std::string out;
    if (algorithm == "bslz4") {
        if (elem_size == 0 || raw.size() % elem_size != 0) {
            throw DecompressError("bslz4: " + std::to_string(raw.size()) + " bytes are not whole elements of " +
                                  std::to_string(elem_size) + " bytes");
        }
        // Example: the default for 2-byte elements is 4096 elements; block_bytes 100 with 8-byte
        // elements gives 12 and is rejected below.
        std::size_t block_elems = block_bytes ? block_bytes / elem_size
                                              : std::max(min_block_elems, detector_block_bytes / elem_size / 8 * 8);
        if (block_elems == 0 || block_elems % 8 != 0) throw DecompressError("bslz4: block must be a multiple of 8 elements");
        write_be(out, raw.size(), 8);
        write_be(out, block_elems * elem_size, 4);
        const std::size_t count = raw.size() / elem_size;
        std::unique_ptr<std::byte[]> scratch(new std::byte[block_elems * elem_size]);
        const auto* in = reinterpret_cast<const std::byte*>(raw.data());
        std::size_t done = 0;
        while (count - done >= 8) {
            const std::size_t n = std::min(block_elems, (count - done) / 8 * 8);
            bitshuffle::transpose(in + done * elem_size, scratch.get(), n, elem_size);
            append_lz4(out, reinterpret_cast<const char*>(scratch.get()), n * elem_size, false);
            done += n;
        }
        // The count mod 8 leftover elements, appended raw as the decoder expects.
        out.append(raw.substr(done * elem_size));
        return out;
    }
    if (algorithm == "lz4") {
        // The default is one block for the whole input, at least 1 so the header never records
        // block size 0.
        const std::size_t block = block_bytes ? block_bytes : std::max<std::size_t>(raw.size(), 1);
        write_be(out, raw.size(), 8);
        write_be(out, block, 4);
        // Block sizes follow the same min(block, remaining) rule that lz4_decompress uses.
        for (std::size_t done = 0; done < raw.size(); done += block) {
            const std::size_t n = std::min(block, raw.size() - done);
            append_lz4(out, raw.data() + done, n, true);
        }
        return out;
    }
    throw DecompressError("unknown compression algorithm '" + algorithm + "'");
}

}  // namespace kel
