#include "kel/launcher/utf8_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kel {

namespace {

// Length of the sequence a lead byte starts, and the range its second byte
// must lie in (well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF); 0 for a byte that starts nothing.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t Utf8Stream::decode(std::string_view s, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = i;
        while (run < n && p[run] < 0x80) ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= n) break;
        Lead lead = lead_of(p[i]);
        if (lead.length == 0) {
            ++i;  // dropped
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 1; k < lead.length; ++k, ++j) {
            if (j >= n) return n - i;  // cut by the end of the chunk
            unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
            if (p[j] < low || p[j] > high) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(s.data() + i, static_cast<std::size_t>(lead.length));
        i = j;  // an ill-formed prefix is dropped; the byte that broke it starts afresh
    }
    return 0;
}

void Utf8Stream::feed(std::string_view bytes, std::string& out) {
    std::string joined;
    if (carried_ > 0) {  // rare: only after a chunk ended inside a sequence
        joined.assign(carry_, carried_);
        joined.append(bytes);
        bytes = joined;
    }
    carried_ = decode(bytes, out);
    std::memcpy(carry_, bytes.data() + bytes.size() - carried_, carried_);
}

}  // namespace kel
