#pragma once
// Text of a byte stream read in chunks: well-formed UTF-8 passes, every byte
// that cannot start or continue a well-formed sequence is dropped, and a
// sequence cut by the end of a chunk is carried over to the next chunk.
#include <cstddef>
#include <string>
#include <string_view>

namespace kel {

class Utf8Stream {
public:
    // Appends the text of what was carried plus `bytes` to `out`.
    void feed(std::string_view bytes, std::string& out);
    // Bytes of an unfinished sequence waiting for the next chunk (0 to 3).
    std::size_t carried() const { return carried_; }
    // Drops what is carried (the stream ended inside a sequence).
    void end() { carried_ = 0; }

private:
    // Decodes `bytes` into `out`; returns how many bytes at its end form an
    // unfinished sequence.
    static std::size_t decode(std::string_view bytes, std::string& out);

    char carry_[3] = {};
    std::size_t carried_ = 0;
};

}  // namespace kel
