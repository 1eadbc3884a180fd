#include <cbor.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <vector>

#include "kel/codec.hpp"
#include "kel/env_setting.hpp"

namespace kel {

namespace {

// The dtype text of each typed-array tag (64-87), made once: a decoder meets
// one per array of every record.
struct TypedArrayDtypes {
    std::string text[24];
    TypedArrayDtypes() {
        for (unsigned t = 0; t < 24; ++t) {
            const bool is_float = (t >> 4) & 1, is_signed = (t >> 3) & 1, little = (t >> 2) & 1;
            const unsigned ll = t & 3;
            const char order = little ? '<' : '>';
            if (!is_float) {
                if (ll == 0) text[t] = is_signed ? "|i1" : "|u1";  // 68 is uint8 clamped; 76 is reserved
                else text[t] = std::string(1, order) + (is_signed ? 'i' : 'u') + std::to_string(1u << ll);
            } else if (!is_signed) {
                text[t] = std::string(1, order) + 'f' + std::to_string(2u << ll);
            }
        }
    }
};

}  // namespace

std::string dtype_of_typed_array_tag(std::uint64_t tag) {
    if (tag < 64 || tag > 87) throw DecodeError("tag " + std::to_string(tag) + " is not a typed array");
    const unsigned t = static_cast<unsigned>(tag - 64);
    if (tag == 76) throw DecodeError("typed-array tag 76 is reserved");
    const bool is_float = (t >> 4) & 1, is_signed = (t >> 3) & 1;
    if (is_float && is_signed) throw DecodeError("typed-array tag " + std::to_string(tag) + " is not supported");
    static const TypedArrayDtypes dtypes;
    return dtypes.text[t];
}

const EnvSetting kDecodeMaxItems{"KEL_DECODE_MAX_ITEMS", kDefaultDecodeMaxItems};

std::size_t decode_max_items_setting() {
    try {
        return kDecodeMaxItems.read();
    } catch (const TypeError& e) {
        throw DecodeError(e.what());
    }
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
    bool transparent = false;   // the self-describe mark around the whole frame
    std::string chunks;         // indefinite strings; the packed elements of a boolean list
    bool packs_bools = false;   // a list under tag 41 that has held only booleans so far
};

// RFC 8949's self-describe mark, which the detector wraps every message in.
constexpr std::uint64_t self_describe_tag = 55799;

// Builds the value of one frame from the streaming decoder's events. When
// skimming, it checks everything exactly as when building but keeps values
// only inside tags (where arrays are checked on what they hold) and the entry
// `wanted` of the top-level map; lists and maps elsewhere stay empty.
struct Builder {
    const Buffer* frame;
    const DecodeLimits* limits;
    const TagResolver* resolver;
    std::exception_ptr raised;  // what the resolver threw, passed on unchanged
    std::size_t items_left;     // of the frame's item budget
    std::size_t bytes_left;     // of the frame, from the item being decoded
    std::vector<Frame> stack;
    std::optional<Value> result;
    std::string error;
    const std::string_view* wanted = nullptr;  // skimming: the top-level key whose value is kept
    std::optional<Value> found;                // its value, when the frame is a map that holds it
    std::size_t tags_open = 0;                 // tag frames on the stack, but for the self-describe mark
    std::size_t top_level = 0;                 // where the top-level item's frame is: 1 under the mark

    // Whether the value completed now is kept: always when building; when
    // skimming, inside a tag, as a map key (it must be a text) and within the
    // wanted entry of the top-level map. The self-describe mark around the
    // whole frame changes nothing of this: a record the detector marks is
    // skimmed as one it does not.
    bool keeps() const {
        if (!wanted || tags_open > 0 || stack.size() <= top_level) return true;
        if (stack.back().kind == Frame::Map && !stack.back().key) return true;
        const Frame& f = stack[top_level];
        return f.kind == Frame::Map && f.key && *f.key == *wanted;
    }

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
                if (keeps()) top.value.as_list().push_back(std::move(v));
                break;
            case Frame::Map:
                if (!top.key) {
                    if (!v.is_text()) return fail(std::string("map key must be a text, got ") + v.kind_name());
                    top.key = v.as_text();
                    return;
                }
                if (wanted && stack.size() == top_level + 1) {  // the top-level map, skimmed
                    if (*top.key == *wanted) found = std::move(v);  // repeated: the last value, as a map keeps it
                } else if (keeps()) {
                    top.value.as_map().set(*top.key, std::move(v));
                }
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
                if (top.transparent) top_level = 0;
                else --tags_open;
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

    // A new frame on top of the stack, made in place; none when the value
    // would nest too deep (the failure is then set).
    Frame* push(Frame::Kind kind) {
        if (!depth_ok()) return nullptr;
        return &stack.emplace_back(kind);
    }
    // A definite container declared empty is complete as soon as it opens.
    void complete_if_empty() {
        Frame& f = stack.back();
        if (f.indefinite || f.remaining > 0 || f.kind == Frame::Tag) return;
        Value v = finished(f);
        stack.pop_back();
        emit(std::move(v));
    }
    // When skimming, a container whose value is dropped is only checked: it
    // gets no value of its own to fill.
    void open_list(std::size_t n, bool indefinite) {
        if (!item()) return;
        const bool packs = !stack.empty() && stack.back().kind == Frame::Tag && stack.back().tag == kHomogeneousTag;
        if (!indefinite && !declared_ok(n, packs)) return;
        const bool kept = keeps();
        Frame* f = push(Frame::List);
        if (!f) return;
        f->indefinite = indefinite;
        f->remaining = n;
        f->packs_bools = packs;
        if (packs || kept) f->value = List();
        if (!indefinite) {
            if (packs) f->chunks.reserve(n);
            else if (kept) f->value.as_list().reserve(n);
        }
        complete_if_empty();
    }
    void open_map(std::size_t n, bool indefinite) {
        if (!item()) return;
        if (!indefinite) {
            if (n > bytes_left / 2) return fail("map declares " + std::to_string(n) + " entries, more than the frame holds");
            if (!declared_ok(2 * n, false)) return;
        }
        const bool kept = keeps();
        Frame* f = push(Frame::Map);
        if (!f) return;
        f->indefinite = indefinite;
        f->remaining = n;
        if (kept) f->value = Map();
        complete_if_empty();
    }
    void bytes(cbor_data p, std::size_t n) {
        if (!item()) return;
        if (!stack.empty() && stack.back().kind == Frame::IndefBytes) {
            stack.back().chunks.append(reinterpret_cast<const char*>(p), n);
            return;
        }
        if (!stack.empty() && stack.back().kind == Frame::IndefText) return fail("byte chunk inside a text");
        if (!keeps()) return emit(Value());  // skimmed: checked, not kept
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
        if (!keeps()) return emit(Value());  // skimmed: checked, not kept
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
        if (Frame* f = push(kind)) f->indefinite = true;
    }
    void open_tag(std::uint64_t t) {
        if (!item()) return;
        const bool mark = t == self_describe_tag && stack.empty() && !result;
        Frame* f = push(Frame::Tag);
        if (!f) return;
        f->tag = t;
        f->remaining = 1;
        if (mark) {
            f->transparent = true;
            top_level = 1;
        } else {
            ++tags_open;
        }
    }
    // Integers beyond the int64 range become wide integers, kept as CBOR holds them.
    void negint(std::uint64_t n) {
        if (!item()) return;
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return emit(Value(WideInt(true, n)));
        emit(Value(-static_cast<std::int64_t>(n) - 1));
    }
    void uint(std::uint64_t n) {
        if (!item()) return;
        emit(Value(static_cast<unsigned long long>(n)));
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

// The frame stack's storage, kept on each thread from one decode to the
// next: a decoder is run for every message a node reads.
thread_local std::vector<Frame> spare_stack;

// Lends the thread's spare stack to a builder for one run (a decode nested in
// another finds it lent and makes its own).
class StackLoan {
public:
    explicit StackLoan(std::vector<Frame>& stack) : stack_(stack) {
        stack_.swap(spare_stack);
        stack_.reserve(8);  // records nest a few levels: no moves of half-built frames as the stack grows
    }
    ~StackLoan() {
        stack_.clear();
        if (stack_.capacity() > spare_stack.capacity()) stack_.swap(spare_stack);
    }
    StackLoan(const StackLoan&) = delete;
    StackLoan& operator=(const StackLoan&) = delete;

private:
    std::vector<Frame>& stack_;
};

// Runs the builder over the whole frame; throws DecodeError, or what the
// resolver threw.
void run(Builder& b, const Buffer& frame) {
    const StackLoan loan(b.stack);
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
        if (b.raised) std::rethrow_exception(b.raised);
        if (!b.error.empty()) throw DecodeError(b.error + " (at byte " + std::to_string(offset) + ")");
        offset += r.read;
    }
    if (offset != frame.size()) {
        throw DecodeError("frame holds " + std::to_string(frame.size() - offset) + " bytes after its value");
    }
}

DecodeLimits bounded(const DecodeLimits& limits) {
    DecodeLimits bounds = limits;
    if (bounds.max_items == 0) bounds.max_items = decode_max_items_setting();
    return bounds;
}

const TagResolver& message_rules() {
    static const TagResolver rules = message_tag_rules;
    return rules;
}

}  // namespace

Value decode(const Buffer& frame, const DecodeLimits& limits) { return decode(frame, message_rules(), limits); }

Value decode(const Buffer& frame, const TagResolver& resolver, const DecodeLimits& limits) {
    if (frame.empty()) throw DecodeError("empty frame");
    const DecodeLimits bounds = bounded(limits);
    Builder b{&frame, &bounds, &resolver, {}, bounds.max_items, frame.size(), {}, {}, {}, nullptr, {}, 0, 0};
    run(b, frame);
    return std::move(*b.result);
}

std::optional<Value> decode_entry(const Buffer& frame, std::string_view key, const DecodeLimits& limits) {
    if (frame.empty()) throw DecodeError("empty frame");
    const DecodeLimits bounds = bounded(limits);
    Builder b{&frame, &bounds, &message_rules(), {}, bounds.max_items, frame.size(), {}, {}, {}, &key, {}, 0, 0};
    run(b, frame);
    // a map inside a tag other than the self-describe mark was built whole
    if (!b.found && b.result->is_map() && b.result->contains(key)) return b.result->at(key);
    return std::move(b.found);
}

Value decode_copy(std::string_view bytes) { return decode(Buffer::copy_of(bytes)); }

}  // namespace kel
