/*
 * Makes buffers that share one owner of their bytes, either a fresh copy or an adopted string;
 * slices keep that owner alive.
 */
#include "kel/buffer.hpp"

#include <stdexcept>

namespace kel {

Buffer Buffer::copy_of(const void* data, std::size_t size) {
    if (size == 0) return Buffer();
    std::shared_ptr<std::byte[]> block(new std::byte[size]);
    std::memcpy(block.get(), data, size);
    const std::byte* p = block.get();
    return Buffer(p, size, std::shared_ptr<const void>(block, p));
}

Buffer Buffer::adopt(std::string bytes) {
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    return Buffer(reinterpret_cast<const std::byte*>(owner->data()), owner->size(), owner);
}

Buffer Buffer::slice(std::size_t offset, std::size_t length) const {
    // The check is written as length > size_ - offset so the sum cannot overflow; for example,
    // size 10 and offset 4 allow a length of up to 6.
    if (offset > size_ || length > size_ - offset) throw std::out_of_range("buffer slice out of range");
    return Buffer(data_ + offset, length, owner_);
}

}  // namespace kel
