#include <cbor.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "kel/codec.hpp"

namespace kel {

std::string dtype_of_typed_array_tag(std::uint64_t tag) {
    if (tag < 64 || tag > 87) throw DecodeError("tag " + std::to_string(tag) + " is not a typed array");
    const unsigned t = static_cast<unsigned>(tag - 64);
    const bool is_float = (t >> 4) & 1, is_signed = (t >> 3) & 1, little = (t >> 2) & 1;
    const unsigned ll = t & 3;
    const char order = little ? '<' : '>';
    if (!is_float) {
        if (ll == 0) {
            if (is_signed && little) throw DecodeError("typed-array tag 76 is reserved");
            return is_signed ? "|i1" : "|u1";  // 68 is uint8 clamped
        }
        return std::string(1, order) + (is_signed ? 'i' : 'u') + std::to_string(1u << ll);
    }
    if (is_signed) throw DecodeError("typed-array tag " + std::to_string(tag) + " is not supported");
    return std::string(1, order) + 'f' + std::to_string(2u << ll);
}

std::size_t decode_max_items_setting() {
    static const char* const text = std::getenv("KEL_DECODE_MAX_ITEMS");
    static const std::size_t value = [] {
        if (!text) return kDefaultDecodeMaxItems;
        char* end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        if (*text < '0' || *text > '9' || *end != '\0' || n == 0) return std::size_t{0};
        return static_cast<std::size_t>(n);
    }();
    if (value == 0) {
        throw DecodeError(std::string("setting KEL_DECODE_MAX_ITEMS='") + text + "' is not a positive whole number");
    }
    return value;
}

namespace {

// RFC 8746 homogeneous array: our boolean arrays travel as tag 41 around a list of booleans.
constexpr std::uint64_t kHomogeneousTag = 41;

struct Frame {
    enum Kind { List, Map, Tag, IndefBytes, IndefText };
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    bool indefinite = false;
    std::size_t remaining = 0;  // items still expected (definite containers and tags)
    Value value;                // the container being filled
    std::optional<std::string> key;
    std::uint64_t tag = 0;
    std::string chunks;         // indefinite strings; the packed elements of a boolean list
    bool packs_bools = false;   // a list under tag 41 that has held only booleans so far
};

Value apply_tag(std::uint64_t tag, Value inner) {
    if (tag >= 64 && tag <= 87) {
        if (!inner.is_bytes()) throw DecodeError("typed array (tag " + std::to_string(tag) + ") must hold a byte string");
        std::string dtype = dtype_of_typed_array_tag(tag);
        const Buffer& b = inner.as_bytes().buf;
        std::size_t item = DType::parse(dtype).itemsize;
        if (b.size() % item != 0) {
            throw DecodeError("typed array of " + dtype + " has " + std::to_string(b.size()) +
                              " bytes, not a multiple of " + std::to_string(item));
        }
        return NdArray(dtype, {b.size() / item}, b);
    }
    if (tag == 40 || tag == 1040) {
        if (!inner.is_list() || inner.as_list().size() != 2) {
            throw DecodeError("multi-dimensional array (tag " + std::to_string(tag) + ") must be a list of two items");
        }
        const List& parts = inner.as_list();
        if (!parts[0].is_list()) throw DecodeError("multi-dimensional array shape must be a list");
        std::vector<std::size_t> shape;
        for (const Value& d : parts[0].as_list()) {
            if (!d.is_int() || d.as_int() < 0) throw DecodeError("multi-dimensional array shape must hold counts");
            shape.push_back(static_cast<std::size_t>(d.as_int()));
        }
        if (!parts[1].is_array()) throw DecodeError("multi-dimensional array data must be a typed array");
        const NdArray& flat = parts[1].as_array();
        try {
            return NdArray(flat.dtype(), std::move(shape), flat.buffer(), tag == 1040);
        } catch (const TypeError& e) {
            throw DecodeError(std::string("multi-dimensional array: ") + e.what());
        }
    }
    return inner;  // other tags (self-describe, dates, ...) carry their content as it is
}

struct Builder {
    const Buffer* frame;
    const DecodeLimits* limits;
    std::size_t items_left;  // of the frame's item budget
    std::size_t bytes_left;  // of the frame, from the item being decoded
    std::vector<Frame> stack;
    std::optional<Value> result;
    std::string error;

    void fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
    }
    bool over_budget(std::size_t n) const { return n > items_left; }
    void budget_exceeded() {
        fail("frame holds more than " + std::to_string(limits->max_items) +
             " items (KEL_DECODE_MAX_ITEMS), refused");
    }
    // Every data item the frame holds takes one from the budget.
    bool item() {
        if (over_budget(1)) {
            budget_exceeded();
            return false;
        }
        --items_left;
        return true;
    }
    // A container that declares `n` entries: each needs a byte of the frame
    // and, unless packed, an item of the budget.
    bool declared_ok(std::size_t n, bool packed) {
        if (n > bytes_left) {
            fail("container declares " + std::to_string(n) + " entries, more than the " + std::to_string(bytes_left) +
                 " bytes left in the frame");
            return false;
        }
        if (!packed && over_budget(n)) {
            budget_exceeded();
            return false;
        }
        return true;
    }
    // A list that packed booleans gets another kind of element: it becomes an ordinary list.
    bool unpack(Frame& f) {
        f.packs_bools = false;
        if (over_budget(f.chunks.size())) {
            budget_exceeded();
            return false;
        }
        items_left -= f.chunks.size();
        List& l = f.value.as_list();
        l.reserve(f.chunks.size());
        for (char c : f.chunks) l.push_back(Value(c != 0));
        f.chunks.clear();
        return true;
    }
    // The value of a container frame that is complete.
    static Value finished(Frame& f) {
        if (f.packs_bools) {
            const std::size_t n = f.chunks.size();
            return Value(NdArray("|b1", {n}, Buffer::adopt(std::move(f.chunks))));
        }
        return std::move(f.value);
    }
    bool depth_ok() {
        if (stack.size() >= limits->max_depth) {
            fail("value nests deeper than " + std::to_string(limits->max_depth) + " levels");
            return false;
        }
        return true;
    }

    void emit(Value v) {
        while (true) {
            if (!error.empty()) return;
            if (stack.empty()) {
                if (result) return fail("more than one item in the frame");
                result = std::move(v);
                return;
            }
            Frame& top = stack.back();
            switch (top.kind) {
            case Frame::List:
                if (top.packs_bools) {
                    if (v.is_bool()) {
                        top.chunks.push_back(v.as_bool() ? 1 : 0);
                        ++items_left;  // a packed element costs a byte, not an item
                        break;
                    }
                    if (!unpack(top)) return;
                }
                top.value.as_list().push_back(std::move(v));
                break;
            case Frame::Map:
                if (!top.key) {
                    if (!v.is_text()) return fail(std::string("map key must be a text, got ") + v.kind_name());
                    top.key = v.as_text();
                    return;
                }
                top.value.as_map().set(*top.key, std::move(v));
                top.key.reset();
                break;
            case Frame::Tag:
                try {
                    v = apply_tag(top.tag, std::move(v));
                } catch (const std::exception& e) {
                    return fail(e.what());
                }
                stack.pop_back();
                continue;  // the tagged value completes an item of the frame below
            case Frame::IndefBytes:
            case Frame::IndefText: return fail("indefinite string chunk of the wrong kind");
            }
            if (top.indefinite || --top.remaining > 0) return;
            v = finished(top);
            stack.pop_back();
        }
    }

    void open(Frame f) {
        if (!depth_ok()) return;
        if (!f.indefinite && f.remaining == 0 && f.kind != Frame::Tag) {
            emit(finished(f));
            return;
        }
        stack.push_back(std::move(f));
    }
    void open_list(std::size_t n, bool indefinite) {
        if (!item()) return;
        Frame f(Frame::List);
        f.indefinite = indefinite;
        f.remaining = n;
        f.value = List();
        f.packs_bools = !stack.empty() && stack.back().kind == Frame::Tag && stack.back().tag == kHomogeneousTag;
        if (!indefinite) {
            if (!declared_ok(n, f.packs_bools)) return;
            if (f.packs_bools) f.chunks.reserve(n);
            else f.value.as_list().reserve(n);
        }
        open(std::move(f));
    }
    void open_map(std::size_t n, bool indefinite) {
        if (!item()) return;
        if (!indefinite) {
            if (n > bytes_left / 2) return fail("map declares " + std::to_string(n) + " entries, more than the frame holds");
            if (!declared_ok(2 * n, false)) return;
        }
        Frame f(Frame::Map);
        f.indefinite = indefinite;
        f.remaining = n;
        f.value = Map();
        open(std::move(f));
    }
    void bytes(cbor_data p, std::size_t n) {
        if (!item()) return;
        if (!stack.empty() && stack.back().kind == Frame::IndefBytes) {
            stack.back().chunks.append(reinterpret_cast<const char*>(p), n);
            return;
        }
        if (!stack.empty() && stack.back().kind == Frame::IndefText) return fail("byte chunk inside a text");
        auto offset = static_cast<std::size_t>(reinterpret_cast<const std::byte*>(p) - frame->data());
        emit(Value(Bytes(frame->slice(offset, n))));
    }
    void text(cbor_data p, std::size_t n) {
        if (!item()) return;
        if (!stack.empty() && stack.back().kind == Frame::IndefText) {
            stack.back().chunks.append(reinterpret_cast<const char*>(p), n);
            return;
        }
        if (!stack.empty() && stack.back().kind == Frame::IndefBytes) return fail("text chunk inside a byte string");
        if (!stack.empty() && stack.back().kind == Frame::Map && !stack.back().key) {
            stack.back().key.emplace(reinterpret_cast<const char*>(p), n);  // a key, taken as it is
            return;
        }
        emit(Value(std::string(reinterpret_cast<const char*>(p), n)));
    }
    void brk() {
        if (stack.empty() || !stack.back().indefinite) return fail("unexpected break");
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.kind == Frame::Map && f.key) return fail("map ends after a key without its value");
        if (f.kind == Frame::IndefBytes) return emit(Value(Bytes(Buffer::adopt(std::move(f.chunks)))));
        if (f.kind == Frame::IndefText) return emit(Value(std::move(f.chunks)));
        emit(finished(f));
    }
    void scalar(Value v) {
        if (item()) emit(std::move(v));
    }
    void open_indefinite_string(Frame::Kind kind) {
        if (!item()) return;
        Frame f(kind);
        f.indefinite = true;
        open(std::move(f));
    }
    void open_tag(std::uint64_t t) {
        if (!item()) return;
        Frame f(Frame::Tag);
        f.tag = t;
        f.remaining = 1;
        open(std::move(f));
    }
    void negint(std::uint64_t n) {
        if (!item()) return;
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail("negative integer out of the int64 range");
        emit(Value(-static_cast<std::int64_t>(n) - 1));
    }
    void uint(std::uint64_t n) {
        if (!item()) return;
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail("integer out of the int64 range");
        emit(Value(static_cast<std::int64_t>(n)));
    }
};

Builder& B(void* ctx) { return *static_cast<Builder*>(ctx); }

const cbor_callbacks& callbacks() {
    static const cbor_callbacks cb = [] {
        cbor_callbacks c = cbor_empty_callbacks;
        c.uint8 = [](void* x, uint8_t v) { B(x).uint(v); };
        c.uint16 = [](void* x, uint16_t v) { B(x).uint(v); };
        c.uint32 = [](void* x, uint32_t v) { B(x).uint(v); };
        c.uint64 = [](void* x, uint64_t v) { B(x).uint(v); };
        c.negint8 = [](void* x, uint8_t v) { B(x).negint(v); };
        c.negint16 = [](void* x, uint16_t v) { B(x).negint(v); };
        c.negint32 = [](void* x, uint32_t v) { B(x).negint(v); };
        c.negint64 = [](void* x, uint64_t v) { B(x).negint(v); };
        c.byte_string = [](void* x, cbor_data p, size_t n) { B(x).bytes(p, n); };
        c.byte_string_start = [](void* x) { B(x).open_indefinite_string(Frame::IndefBytes); };
        c.string = [](void* x, cbor_data p, size_t n) { B(x).text(p, n); };
        c.string_start = [](void* x) { B(x).open_indefinite_string(Frame::IndefText); };
        c.array_start = [](void* x, size_t n) { B(x).open_list(n, false); };
        c.indef_array_start = [](void* x) { B(x).open_list(0, true); };
        c.map_start = [](void* x, size_t n) { B(x).open_map(n, false); };
        c.indef_map_start = [](void* x) { B(x).open_map(0, true); };
        c.tag = [](void* x, uint64_t t) { B(x).open_tag(t); };
        c.float2 = [](void* x, float v) { B(x).scalar(Value(static_cast<double>(v))); };
        c.float4 = [](void* x, float v) { B(x).scalar(Value(static_cast<double>(v))); };
        c.float8 = [](void* x, double v) { B(x).scalar(Value(v)); };
        c.undefined = [](void* x) { B(x).scalar(Value()); };
        c.null = [](void* x) { B(x).scalar(Value()); };
        c.boolean = [](void* x, bool v) { B(x).scalar(Value(v)); };
        c.indef_break = [](void* x) { B(x).brk(); };
        return c;
    }();
    return cb;
}

}  // namespace

Value decode(const Buffer& frame, const DecodeLimits& limits) {
    if (frame.empty()) throw DecodeError("empty frame");
    DecodeLimits bounds = limits;
    if (bounds.max_items == 0) bounds.max_items = decode_max_items_setting();
    Builder b{&frame, &bounds, bounds.max_items, frame.size(), {}, {}, {}};
    auto* data = reinterpret_cast<cbor_data>(frame.data());
    std::size_t offset = 0;
    while (!b.result) {
        if (offset >= frame.size()) throw DecodeError("truncated frame: item ends after byte " + std::to_string(offset));
        b.bytes_left = frame.size() - offset;
        cbor_decoder_result r = cbor_stream_decode(data + offset, frame.size() - offset, &callbacks(), &b);
        if (r.status == CBOR_DECODER_NEDATA) {
            throw DecodeError("truncated frame: item at byte " + std::to_string(offset) + " runs past the end of " +
                              std::to_string(frame.size()) + " bytes");
        }
        if (r.status != CBOR_DECODER_FINISHED) {
            throw DecodeError("malformed CBOR at byte " + std::to_string(offset));
        }
        if (!b.error.empty()) throw DecodeError(b.error + " (at byte " + std::to_string(offset) + ")");
        offset += r.read;
    }
    if (offset != frame.size()) {
        throw DecodeError("frame holds " + std::to_string(frame.size() - offset) + " bytes after its value");
    }
    return std::move(*b.result);
}

Value decode_copy(std::string_view bytes) { return decode(Buffer::copy_of(bytes)); }

}  // namespace kel
