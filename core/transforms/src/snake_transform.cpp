/*
 * Regroups a row-major frame stack into lines of `column` frames and reverses the frame order of
 * every odd-numbered line, keeping dtype, shape and byte count; only whole frames move.
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include "kel/errors.hpp"
#include "kel/transforms.hpp"

namespace kel {

NdArray snake_transform(NdArray& data, std::int64_t column) {
    if (data.ndim() != 3) {
        throw TypeError("snake_transform needs a frame stack of three axes, got " + std::to_string(data.ndim()));
    }
    if (data.column_major()) throw TypeError("snake_transform needs a row-major frame stack");
    const std::size_t frames = data.shape()[0];
    if (column <= 0) throw std::invalid_argument("snake_transform: column must be positive, got " + std::to_string(column));
    const auto per_line = static_cast<std::size_t>(column);
    // An empty stack passes, since 0 frames divide into any line length.
    if (frames % per_line != 0) {
        throw std::invalid_argument("snake_transform: " + std::to_string(frames) + " frames cannot be regrouped into lines of " +
                                    std::to_string(per_line));
    }
    // Buffers are shared and immutable: the reordered frames go into one new
    // buffer, to which the caller's array is rebound.
    const std::size_t frame_bytes = frames ? data.nbytes() / frames : 0;
    std::string out(data.nbytes(), '\0');
    for (std::size_t k = 0; k < frames; ++k) {
        const std::size_t line = k / per_line, pos = k % per_line;
        const std::size_t src = line % 2 == 1 ? line * per_line + (per_line - 1 - pos) : k;
        std::memcpy(out.data() + k * frame_bytes, data.data() + src * frame_bytes, frame_bytes);
    }
    // The caller's array now holds the reordered buffer, and the returned copy shares it.
    data = NdArray(data.dtype(), data.shape(), Buffer::adopt(std::move(out)));
    return data;
}

}  // namespace kel
