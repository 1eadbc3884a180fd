/*
 * Encodes a Value as CBOR in two passes. A Writer with no output block only counts bytes, then a
 * second Writer fills a malloc'd block of exactly that size, which an Encoded owns and can hand on
 * to a shared Buffer. An n-dimensional array is written as tag 40 (1040 when column-major) around
 * a two-item list: its shape, then its elements as a typed-array tag over the raw bytes, tag 41
 * over CBOR booleans, or a list of values. Plain encoding refuses both array kinds.
 */
#include <cbor.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "kel/codec.hpp"

namespace kel {

Encoded::~Encoded() { std::free(data_); }

// The block's new owner frees it with free, matching the malloc in encode_with, and the Buffer
// aliases that owner.
Buffer Encoded::share() && {
    const std::size_t size = size_;
    std::shared_ptr<unsigned char> block(release(), [](unsigned char* p) { std::free(p); });
    return Buffer(reinterpret_cast<const std::byte*>(block.get()), size, std::shared_ptr<const void>(block, block.get()));
}

// The tag is built from bits: 8 for signed, 4 for little-endian, and the low two for the size,
// with floats based at 80. For example, "<i4" gives 64 + 8 + 4 + 2 = 78, and "<f8" gives 80 + 4 +
// 2 = 86.
std::uint64_t typed_array_tag(const std::string& dtype) {
    DType t = DType::parse(dtype);
    const std::uint64_t e = t.little_endian() ? 1 : 0;
    std::uint64_t ll;
    if (t.kind == 'u' || t.kind == 'i') {
        switch (t.itemsize) {
        // One-byte integers carry no endian bit, giving 64 for unsigned and 72 for signed.
        case 1: return t.kind == 'u' ? 64 : 72;
        case 2: ll = 1; break;
        case 4: ll = 2; break;
        case 8: ll = 3; break;
        default: throw EncodeError("dtype " + dtype + " cannot be carried as a typed array");
        }
        return 64 + (t.kind == 'i' ? 8 : 0) + e * 4 + ll;
    }
    if (t.kind == 'f') {
        switch (t.itemsize) {
        case 2: ll = 0; break;
        case 4: ll = 1; break;
        case 8: ll = 2; break;
        case 16: ll = 3; break;
        default: throw EncodeError("dtype " + dtype + " cannot be carried as a typed array");
        }
        return 80 + e * 4 + ll;
    }
    throw EncodeError("dtype " + dtype + " cannot be carried as a typed array");
}

namespace {

// Writes CBOR into a block sized by a first counting pass.
class Writer {
public:
    // With out null, the writer only advances pos_, which makes it the counting pass.
    Writer(unsigned char* out, bool plain) : out_(out), plain_(plain) {}
    std::size_t size() const { return pos_; }

    template <typename F> void head(F&& encode_head) {
        // A CBOR head is at most nine bytes, so 16 is enough; in the counting pass it is encoded
        // here but only counted.
        unsigned char tmp[16];
        std::size_t n = encode_head(tmp, sizeof tmp);
        raw(tmp, n);
    }
    void raw(const void* p, std::size_t n) {
        if (out_ && n) std::memcpy(out_ + pos_, p, n);
        pos_ += n;
    }

    void value(const Value& v, int depth) {
        // Depth counts container levels from 0 at the top, and anything deeper than 512 is
        // refused.
        if (depth > 512) throw EncodeError("value nests too deep to encode");
        switch (v.kind()) {
        case Value::Kind::Null: head([](unsigned char* b, std::size_t n) { return cbor_encode_null(b, n); }); break;
        case Value::Kind::Bool: {
            bool x = v.as_bool();
            head([x](unsigned char* b, std::size_t n) { return cbor_encode_bool(x, b, n); });
            break;
        }
        case Value::Kind::Int: integer(v.as_int()); break;
        case Value::Kind::Real: {
            double d = v.as_real();
            head([d](unsigned char* b, std::size_t n) { return cbor_encode_double(d, b, n); });
            break;
        }
        case Value::Kind::Text: text(v.as_text()); break;
        case Value::Kind::Bytes: bytes(v.as_bytes().view()); break;
        case Value::Kind::List: {
            const List& l = v.as_list();
            std::size_t count = l.size();
            head([count](unsigned char* b, std::size_t n) { return cbor_encode_array_start(count, b, n); });
            for (const Value& e : l) value(e, depth + 1);
            break;
        }
        case Value::Kind::Map: {
            const Map& m = v.as_map();
            std::size_t count = m.size();
            head([count](unsigned char* b, std::size_t n) { return cbor_encode_map_start(count, b, n); });
            for (const auto& [k, e] : m) {
                text(k);
                value(e, depth + 1);
            }
            break;
        }
        case Value::Kind::Array:
            if (plain_) throw EncodeError("an n-dimensional array has no plain CBOR form");
            array(v.as_array());
            break;
        case Value::Kind::Tagged:
            tag(v.as_tagged().tag());
            value(v.as_tagged().content(), depth + 1);
            break;
        case Value::Kind::WideInt: {
            const WideInt& w = v.as_wide_int();
            // A wide integer keeps the CBOR argument as it is; a negative one stands for -1 -
            // argument.
            const std::uint64_t u = w.argument();
            if (w.negative()) head([u](unsigned char* b, std::size_t n) { return cbor_encode_negint(u, b, n); });
            else uint(u);
            break;
        }
        case Value::Kind::GenericArray: {
            if (plain_) throw EncodeError("an n-dimensional array has no plain CBOR form");
            const GenericArray& a = v.as_generic_array();
            // A generic array uses the same frame as a typed array, but its elements go as an
            // ordinary list of values.
            tag(a.column_major() ? 1040 : 40);
            head([](unsigned char* b, std::size_t n) { return cbor_encode_array_start(2, b, n); });
            shape(a.shape());
            std::size_t count = a.elements().size();
            head([count](unsigned char* b, std::size_t n) { return cbor_encode_array_start(count, b, n); });
            for (const Value& e : a.elements()) value(e, depth + 1);
            break;
        }
        }
    }

private:
    void integer(std::int64_t i) {
        if (i >= 0) {
            auto u = static_cast<std::uint64_t>(i);
            head([u](unsigned char* b, std::size_t n) { return cbor_encode_uint(u, b, n); });
        } else {
            // CBOR holds a negative n as -1 - n. Writing -(i + 1) stays in range even for
            // INT64_MIN; for example, -1 gives 0 and -500 gives 499.
            auto u = static_cast<std::uint64_t>(-(i + 1));
            head([u](unsigned char* b, std::size_t n) { return cbor_encode_negint(u, b, n); });
        }
    }
    void uint(std::uint64_t u) {
        head([u](unsigned char* b, std::size_t n) { return cbor_encode_uint(u, b, n); });
    }
    void text(std::string_view s) {
        std::size_t len = s.size();
        head([len](unsigned char* b, std::size_t n) { return cbor_encode_string_start(len, b, n); });
        raw(s.data(), s.size());
    }
    void bytes(std::string_view s) {
        std::size_t len = s.size();
        head([len](unsigned char* b, std::size_t n) { return cbor_encode_bytestring_start(len, b, n); });
        raw(s.data(), s.size());
    }
    void tag(std::uint64_t t) {
        head([t](unsigned char* b, std::size_t n) { return cbor_encode_tag(t, b, n); });
    }
    void array(const NdArray& a) {
        const bool booleans = a.dtype() == "|b1";
        // Booleans have no typed-array tag, so the lookup, which throws for dtypes it cannot
        // carry, runs only for other dtypes.
        const std::uint64_t typed = booleans ? 0 : typed_array_tag(a.dtype());
        tag(a.column_major() ? 1040 : 40);
        head([](unsigned char* b, std::size_t n) { return cbor_encode_array_start(2, b, n); });
        shape(a.shape());
        if (booleans) {
            boolean_elements(a);
        } else {
            tag(typed);
            // The element bytes go as they are held, with no byte swap, and the tag's endian bit
            // tells their order.
            bytes(a.buffer().view());
        }
    }
    // A homogeneous array (tag 41) of CBOR true/false, one byte per element.
    void boolean_elements(const NdArray& a) {
        std::string_view elements = a.buffer().view();
        tag(41);
        std::size_t count = elements.size();
        head([count](unsigned char* b, std::size_t n) { return cbor_encode_array_start(count, b, n); });
        for (std::size_t i = 0; i < elements.size(); ++i) {
            const auto byte = static_cast<unsigned char>(elements[i]);
            // Each element byte must be 0 or 1; a byte of 2 at index 3 stops encoding with an
            // error that names both.
            if (byte > 1) {
                throw EncodeError("boolean array element " + std::to_string(i) + " holds the byte " +
                                  std::to_string(byte) + ", neither false (0) nor true (1)");
            }
            const unsigned char item = byte ? 0xf5 : 0xf4;  // CBOR true, false
            raw(&item, 1);
        }
    }

    void shape(const std::vector<std::size_t>& dims) {
        std::size_t nd = dims.size();
        head([nd](unsigned char* b, std::size_t n) { return cbor_encode_array_start(nd, b, n); });
        for (std::size_t d : dims) uint(d);
    }

    unsigned char* out_;
    bool plain_;
    std::size_t pos_ = 0;
};

// Both passes must walk the value the same way, since the second writes exactly counter.size()
// bytes into the block.
Encoded encode_with(const Value& v, bool plain) {
    Writer counter(nullptr, plain);
    counter.value(v, 0);
    std::size_t size = counter.size();
    auto* block = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (!block) throw std::bad_alloc();
    // The Encoded owns the block before the second pass, so if that pass throws, ~Encoded frees
    // the block.
    Encoded out(block, size);
    Writer writer(block, plain);
    writer.value(v, 0);
    return out;
}

}  // namespace

Encoded encode(const Value& v) { return encode_with(v, false); }
Encoded encode_plain(const Value& v) { return encode_with(v, true); }

std::string encode_string(const Value& v) { return encode(v).str(); }

}  // namespace kel
