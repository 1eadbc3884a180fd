#pragma once
// Buffer: an immutable, shared view of bytes that keeps its owner alive.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kel {

class Buffer {
public:
    Buffer() = default;
    // View of bytes owned by `owner` (kept alive as long as any copy lives).
    Buffer(const std::byte* data, std::size_t size, std::shared_ptr<const void> owner)
        : data_(data), size_(size), owner_(std::move(owner)) {}

    // Copies the bytes into a new owned block.
    static Buffer copy_of(const void* data, std::size_t size);
    static Buffer copy_of(std::string_view bytes) { return copy_of(bytes.data(), bytes.size()); }
    // Takes over a string without copying its bytes.
    static Buffer adopt(std::string bytes);

    const std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
    std::string str() const { return std::string(view()); }
    // A sub-range sharing the same owner.
    Buffer slice(std::size_t offset, std::size_t length) const;

    friend bool operator==(const Buffer& a, const Buffer& b) {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> owner_;
};

}  // namespace kel
