// A small well-formedness walker over CBOR items (RFC 8949 section 3): it finds
// where each item ends without building any value.
#include "kel/raw_map.hpp"

#include <cstdint>

#include "kel/tag_resolver.hpp"

namespace kel {

namespace {

constexpr std::uint64_t kSelfDescribeTag = 55799;
constexpr unsigned char kBreak = 0xff;

// One decoded item head: major is the top three bits of the first byte, info the low five bits.
// arg is the following big-endian argument (or info itself below 24), and end is the offset just
// after the head.
struct Head {
    unsigned major;
    unsigned info;        // the additional information: the argument's width
    std::uint64_t arg;
    bool indefinite;
    std::size_t end;      // of the head
};

// Each method takes a byte offset and returns the offset where the walked part ends, throwing
// DecodeError through fail at the first malformed byte.
class Walker {
public:
    Walker(std::string_view in, std::size_t max_depth) : in_(in), max_depth_(max_depth) {}

    [[noreturn]] void fail(const std::string& why, std::size_t at) const {
        throw DecodeError("malformed CBOR map: " + why + " at byte " + std::to_string(at));
    }

    std::size_t size() const { return in_.size(); }
    bool is_break(std::size_t at) const {
        // Running out of input while looking for a break is itself an error.
        if (at >= in_.size()) fail("an indefinite item runs past the end", at);
        return static_cast<unsigned char>(in_[at]) == kBreak;
    }

    Head head(std::size_t at) const {
        if (at >= in_.size()) fail("an item runs past the end", at);
        const unsigned first = static_cast<unsigned char>(in_[at]);
        // Example: bytes 19 01 00 give major 0, info 25, a two-byte width, arg 256 and end at + 3.
        // Info values 28-30 are refused.
        Head h{first >> 5u, first & 0x1fu, 0, false, at + 1};
        std::size_t width = 0;
        if (h.info < 24) h.arg = h.info;
        else if (h.info <= 27) width = std::size_t{1} << (h.info - 24);
        else if (h.info == 31) h.indefinite = true;
        else fail("reserved additional information " + std::to_string(h.info), at);
        // Indefinite length is allowed only on strings, arrays, maps and the major 7 break byte.
        if (h.indefinite && (h.major == 0 || h.major == 1 || h.major == 6)) fail("indefinite length on a number or tag", at);
        // Comparing against the remaining length avoids overflow in h.end + width.
        if (width > in_.size() - h.end) fail("a head runs past the end", at);
        for (std::size_t i = 0; i < width; ++i) h.arg = (h.arg << 8u) | static_cast<unsigned char>(in_[h.end + i]);
        h.end += width;
        if (h.major == 7 && h.info == 24 && h.arg < 32) fail("a simple value in two bytes below 32", at);
        return h;
    }

    // The end of the string content of `h` (a definite string head at `at`).
    std::size_t content_end(const Head& h, std::size_t at) const {
        // Checked against the remaining bytes so that h.end + arg cannot overflow or pass the end.
        if (h.arg > in_.size() - h.end) fail("a string runs past the end", at);
        return h.end + static_cast<std::size_t>(h.arg);
    }

    // The end of the item at `at`, which lies `depth` levels deep.
    std::size_t item(std::size_t at, std::size_t depth) const {
        if (depth > max_depth_) fail("nesting deeper than " + std::to_string(max_depth_) + " levels", at);
        const Head h = head(at);
        switch (h.major) {
        case 0:
        case 1: return h.end;
        case 2:
        case 3: return string_end(h, at);
        case 4:
        case 5: {
            const std::uint64_t per_entry = h.major == 5 ? 2 : 1;
            std::size_t pos = h.end;
            if (!h.indefinite) {
                // Every item takes at least one byte, so a count above the remaining bytes divided
                // by per_entry cannot fit. This check also keeps h.arg * per_entry from
                // overflowing.
                if (h.arg > (in_.size() - h.end) / per_entry) fail("a container declares more items than the frame holds", at);
                for (std::uint64_t i = 0; i < h.arg * per_entry; ++i) pos = item(pos, depth + 1);
                return pos;
            }
            std::uint64_t count = 0;
            for (; !is_break(pos); ++count) pos = item(pos, depth + 1);
            // An odd item count inside an indefinite map means a key without its value.
            if (count % per_entry != 0) fail("an indefinite map ends after a key without its value", pos);
            return pos + 1;
        }
        // A tag is followed by exactly one item, counted one level deeper.
        case 6: return item(h.end, depth + 1);
        default:
            // A bare 0xff outside any indefinite container is a stray break.
            if (h.indefinite) fail("a break outside an indefinite item", at);
            return h.end;
        }
    }

    // The end of a string (definite, or indefinite made of definite chunks of its own kind).
    std::size_t string_end(const Head& h, std::size_t at) const {
        if (!h.indefinite) return content_end(h, at);
        std::size_t pos = h.end;
        while (!is_break(pos)) {
            const Head chunk = head(pos);
            if (chunk.major != h.major || chunk.indefinite) fail("a chunk of another kind in an indefinite string", pos);
            pos = content_end(chunk, pos);
        }
        return pos + 1;
    }

    // The text of the map key at `at`, which lies `depth` levels deep, and the
    // end of the key. A key may stand in tags: each is read by the message
    // encoding's rules, as the decoder reads it, and must leave a text.
    std::pair<std::string, std::size_t> key(std::size_t at, std::size_t depth) const {
        // Tags are gathered outermost first, then applied innermost first through rbegin, each one
        // turning the current text into a new value.
        std::vector<std::pair<std::uint64_t, std::size_t>> tags;  // number and position, outermost first
        std::size_t start = at;
        Head h = head(start);
        for (; h.major == 6; h = head(start)) {
            // Each tag wrapping the key counts as one more nesting level.
            if (++depth > max_depth_) fail("nesting deeper than " + std::to_string(max_depth_) + " levels", start);
            tags.emplace_back(h.arg, start);
            start = h.end;
        }
        if (h.major != 3) fail("a map key that is no text", start);
        auto [text, end] = key_text(h, start);
        for (auto tag = tags.rbegin(); tag != tags.rend(); ++tag) {
            if (tag->first == kSelfDescribeTag) continue;  // a mark, read as nothing
            Value read;
            try {
                read = message_tag_rules(tag->first, Value(std::move(text)));
            } catch (const std::exception& e) {
                fail("a map key in tag " + std::to_string(tag->first) + " that the message encoding refuses (" +
                         e.what() + ")",
                     tag->second);
            }
            if (!read.is_text()) fail("a map key in tag " + std::to_string(tag->first) + " that is no text", tag->second);
            text = read.as_text();
        }
        return {std::move(text), end};
    }

    // The text of the text string whose head `h` stands at `at`, and its end.
    std::pair<std::string, std::size_t> key_text(const Head& h, std::size_t at) const {
        // A definite key is copied in one piece; an indefinite one joins its definite text chunks
        // up to the break.
        if (!h.indefinite) {
            const std::size_t end = content_end(h, at);
            return {std::string(in_.substr(h.end, end - h.end)), end};
        }
        std::string text;
        std::size_t pos = h.end;
        while (!is_break(pos)) {
            const Head chunk = head(pos);
            if (chunk.major != 3 || chunk.indefinite) fail("a chunk of another kind in an indefinite text", pos);
            const std::size_t end = content_end(chunk, pos);
            text.append(in_.substr(chunk.end, end - chunk.end));
            pos = end;
        }
        return {std::move(text), pos + 1};
    }

private:
    std::string_view in_;
    std::size_t max_depth_;
};

// A head of `major` with argument `n`, at least as wide as the head `like` (additional information).
void append_head(std::string& out, unsigned major, std::uint64_t n, unsigned like = 0) {
    // Picks the narrowest head that holds n. Example: n = 300 gives info 25 and the bytes 01 2C.
    unsigned info = n < 24 ? static_cast<unsigned>(n) : n <= 0xff ? 24u : n <= 0xffff ? 25u : n <= 0xffffffffu ? 26u : 27u;
    if (like >= 24 && like <= 27) {  // the old head's width, where `n` fits it
        const unsigned bits = 8u << (like - 24);
        // Example: like = 26 and n = 3 keep the four-byte argument 00 00 00 03, so the map head
        // keeps its width.
        if (bits == 64 || n < (std::uint64_t{1} << bits)) info = like;
    }
    out.push_back(static_cast<char>((major << 5u) | info));
    if (info < 24) return;
    const unsigned width = 1u << (info - 24);
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((n >> (8u * i)) & 0xffu));
}

}  // namespace

const RawEntry* RawMap::find(std::string_view key) const {
    // Searching from the back makes the last of several entries with the same key win.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->key == key) return &*it;
    return nullptr;
}

RawMap read_raw_map(std::string_view frame, std::size_t max_depth) {
    const Walker walk(frame, max_depth);
    if (frame.empty()) walk.fail("an empty frame", 0);
    RawMap map;
    std::size_t pos = 0, depth = 0;
    // Leading self-describe tags become the prefix, and each one counts as a nesting level.
    for (Head h = walk.head(pos); h.major == 6 && h.arg == kSelfDescribeTag; h = walk.head(pos)) {
        if (++depth > max_depth) walk.fail("nesting deeper than " + std::to_string(max_depth) + " levels", pos);
        pos = h.end;
    }
    map.prefix = frame.substr(0, pos);
    const Head h = walk.head(pos);
    if (h.major != 5) walk.fail("the frame holds no map", pos);
    map.head = frame.substr(pos, h.end - pos);
    map.indefinite = h.indefinite;
    // Each entry takes at least two bytes, one per key and value, which bounds the declared count.
    if (!h.indefinite && h.arg > (frame.size() - h.end) / 2) walk.fail("the map declares more entries than the frame holds", pos);
    pos = h.end;
    auto entry = [&] {
        const std::size_t start = pos;
        auto [key, key_end] = walk.key(pos, depth + 1);
        const std::size_t end = walk.item(key_end, depth + 1);
        // Entries store the key text, the bytes of key and value together, and the value bytes
        // alone, all as views into `frame`.
        map.entries.push_back({std::move(key), frame.substr(start, end - start), frame.substr(key_end, end - key_end)});
        pos = end;
    };
    if (h.indefinite) {
        while (!walk.is_break(pos)) entry();
        ++pos;
    } else {
        for (std::uint64_t i = 0; i < h.arg; ++i) entry();
    }
    // Bytes left after the map make the frame invalid.
    if (pos != frame.size()) walk.fail(std::to_string(frame.size() - pos) + " bytes after the map", pos);
    return map;
}

// Example: entries a:1, b:2, a:3 with set {a:9, c:7} become a:9, b:2, c:7. The first a keeps its
// original key bytes, the second a is dropped, and c is appended; with three entries either way,
// the original head is reused.
std::string with_entries(const RawMap& map, const std::vector<RawSet>& set) {
    std::string body;
    std::vector<bool> placed(set.size(), false);
    std::uint64_t count = 0;
    for (const RawEntry& e : map.entries) {
        std::size_t j = 0;
        while (j < set.size() && set[j].first != e.key) ++j;
        if (j == set.size()) {
            body.append(e.bytes);
        } else if (!placed[j]) {  // the first entry of the key takes the new value; later ones go
            // The key's original encoding is the entry's bytes without the value suffix.
            body.append(e.bytes.substr(0, e.bytes.size() - e.value.size()));
            body.append(set[j].second);
            placed[j] = true;
        } else {
            continue;
        }
        ++count;
    }
    for (std::size_t j = 0; j < set.size(); ++j) {
        if (placed[j]) continue;
        // A key not found in the map is appended as a definite text string, in the order of `set`.
        append_head(body, 3, set[j].first.size());
        body.append(set[j].first);
        body.append(set[j].second);
        ++count;
    }

    std::string out(map.prefix);
    if (map.indefinite) {
        out.append(map.head);
        out.append(body);
        out.push_back(static_cast<char>(kBreak));
    } else {
        // An unchanged count keeps the original head bytes. Otherwise the new head keeps the old
        // argument width where the count fits it. An indefinite map reuses its head and ends with
        // a break.
        if (count == map.entries.size()) out.append(map.head);
        else append_head(out, 5, count, static_cast<unsigned char>(map.head.front()) & 0x1fu);
        out.append(body);
    }
    return out;
}

}  // namespace kel
