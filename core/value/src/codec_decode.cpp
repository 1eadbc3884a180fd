#include <cbor.h>

#include <exception>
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

namespace {

struct Frame {
    enum Kind { List, Map, Tag, IndefBytes, IndefText };
    explicit Frame(Kind k) : kind(k) {}
    Kind kind;
    bool indefinite = false;
    std::size_t remaining = 0;  // items still expected (definite containers and tags)
    Value value;                // the container being filled
    std::optional<std::string> key;
    std::uint64_t tag = 0;
    std::string chunks;
};

// RFC 8949's self-describe mark, which the detector wraps every message in.
constexpr std::uint64_t self_describe_tag = 55799;

struct Builder {
    const Buffer* frame;
    const DecodeLimits* limits;
    const TagResolver* resolver;
    std::exception_ptr raised;  // what the resolver threw, passed on unchanged
    std::vector<Frame> stack;
    std::optional<Value> result;
    std::string error;

    void fail(std::string msg) {
        if (error.empty()) error = std::move(msg);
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
            case Frame::List: top.value.as_list().push_back(std::move(v)); break;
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
                if (top.tag != self_describe_tag) {
                    try {
                        v = (*resolver)(top.tag, std::move(v));
                    } catch (...) {
                        raised = std::current_exception();
                        return fail("tag " + std::to_string(top.tag));
                    }
                }
                stack.pop_back();
                continue;  // the tagged value completes an item of the frame below
            case Frame::IndefBytes:
            case Frame::IndefText: return fail("indefinite string chunk of the wrong kind");
            }
            if (top.indefinite || --top.remaining > 0) return;
            v = std::move(top.value);
            stack.pop_back();
        }
    }

    void open(Frame f) {
        if (!depth_ok()) return;
        if (!f.indefinite && f.remaining == 0 && f.kind != Frame::Tag) {
            emit(std::move(f.value));
            return;
        }
        stack.push_back(std::move(f));
    }
    void open_list(std::size_t n, bool indefinite) {
        Frame f(Frame::List);
        f.indefinite = indefinite;
        f.remaining = n;
        f.value = List();
        // never trust a declared count beyond what the frame can hold
        if (!indefinite) f.value.as_list().reserve(std::min<std::size_t>(n, frame->size()));
        open(std::move(f));
    }
    void open_map(std::size_t n, bool indefinite) {
        Frame f(Frame::Map);
        f.indefinite = indefinite;
        f.remaining = n;
        f.value = Map();
        open(std::move(f));
    }
    void bytes(cbor_data p, std::size_t n) {
        if (!stack.empty() && stack.back().kind == Frame::IndefBytes) {
            stack.back().chunks.append(reinterpret_cast<const char*>(p), n);
            return;
        }
        if (!stack.empty() && stack.back().kind == Frame::IndefText) return fail("byte chunk inside a text");
        auto offset = static_cast<std::size_t>(reinterpret_cast<const std::byte*>(p) - frame->data());
        emit(Value(Bytes(frame->slice(offset, n))));
    }
    void text(cbor_data p, std::size_t n) {
        if (!stack.empty() && stack.back().kind == Frame::IndefText) {
            stack.back().chunks.append(reinterpret_cast<const char*>(p), n);
            return;
        }
        if (!stack.empty() && stack.back().kind == Frame::IndefBytes) return fail("text chunk inside a byte string");
        emit(Value(std::string(reinterpret_cast<const char*>(p), n)));
    }
    void brk() {
        if (stack.empty() || !stack.back().indefinite) return fail("unexpected break");
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.kind == Frame::Map && f.key) return fail("map ends after a key without its value");
        if (f.kind == Frame::IndefBytes) return emit(Value(Bytes(Buffer::adopt(std::move(f.chunks)))));
        if (f.kind == Frame::IndefText) return emit(Value(std::move(f.chunks)));
        emit(std::move(f.value));
    }
    void negint(std::uint64_t n) {
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return fail("negative integer out of the int64 range");
        emit(Value(-static_cast<std::int64_t>(n) - 1));
    }
    void uint(std::uint64_t n) {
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
        c.byte_string_start = [](void* x) {
            Frame f(Frame::IndefBytes);
            f.indefinite = true;
            B(x).open(std::move(f));
        };
        c.string = [](void* x, cbor_data p, size_t n) { B(x).text(p, n); };
        c.string_start = [](void* x) {
            Frame f(Frame::IndefText);
            f.indefinite = true;
            B(x).open(std::move(f));
        };
        c.array_start = [](void* x, size_t n) { B(x).open_list(n, false); };
        c.indef_array_start = [](void* x) { B(x).open_list(0, true); };
        c.map_start = [](void* x, size_t n) { B(x).open_map(n, false); };
        c.indef_map_start = [](void* x) { B(x).open_map(0, true); };
        c.tag = [](void* x, uint64_t t) {
            Frame f(Frame::Tag);
            f.tag = t;
            f.remaining = 1;
            B(x).open(std::move(f));
        };
        c.float2 = [](void* x, float v) { B(x).emit(Value(static_cast<double>(v))); };
        c.float4 = [](void* x, float v) { B(x).emit(Value(static_cast<double>(v))); };
        c.float8 = [](void* x, double v) { B(x).emit(Value(v)); };
        c.undefined = [](void* x) { B(x).emit(Value()); };
        c.null = [](void* x) { B(x).emit(Value()); };
        c.boolean = [](void* x, bool v) { B(x).emit(Value(v)); };
        c.indef_break = [](void* x) { B(x).brk(); };
        return c;
    }();
    return cb;
}

}  // namespace

Value decode(const Buffer& frame, const DecodeLimits& limits) {
    static const TagResolver message_rules = message_tag_rules;
    return decode(frame, message_rules, limits);
}

Value decode(const Buffer& frame, const TagResolver& resolver, const DecodeLimits& limits) {
    if (frame.empty()) throw DecodeError("empty frame");
    Builder b{&frame, &limits, &resolver, {}, {}, {}, {}};
    auto* data = reinterpret_cast<cbor_data>(frame.data());
    std::size_t offset = 0;
    while (!b.result) {
        if (offset >= frame.size()) throw DecodeError("truncated frame: item ends after byte " + std::to_string(offset));
        cbor_decoder_result r = cbor_stream_decode(data + offset, frame.size() - offset, &callbacks(), &b);
        if (r.status == CBOR_DECODER_NEDATA) {
            throw DecodeError("truncated frame: item at byte " + std::to_string(offset) + " runs past the end of " +
                              std::to_string(frame.size()) + " bytes");
        }
        if (r.status != CBOR_DECODER_FINISHED) {
            throw DecodeError("malformed CBOR at byte " + std::to_string(offset));
        }
        if (b.raised) std::rethrow_exception(b.raised);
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
