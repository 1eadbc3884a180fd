/*
 * Implements construction and equality for Tagged and GenericArray. Tagged holds its content
 * through a shared pointer to a const Value. GenericArray checks at construction that its element
 * count equals the product of its shape.
 */
#include "kel/value.hpp"

namespace kel {

Tagged::Tagged(std::uint64_t tag, Value content)
    : tag_(tag), content_(std::make_shared<const Value>(std::move(content))) {}

bool operator==(const Tagged& a, const Tagged& b) {
    // Contents that share one pointer compare equal without being walked; otherwise the contents
    // are compared by value.
    return a.tag_ == b.tag_ && (a.content_ == b.content_ || *a.content_ == *b.content_);
}

GenericArray::GenericArray(std::vector<std::size_t> shape, List elements, bool column_major)
    : shape_(std::move(shape)), elements_(std::move(elements)), column_major_(column_major) {
    std::size_t n = 1;
    for (std::size_t d : shape_) {
        // Checks for overflow before multiplying. A zero length skips the check and makes the
        // product 0, so a shape with a zero needs an empty list.
        if (d != 0 && n > SIZE_MAX / d) throw TypeError("array shape overflows");
        n *= d;
    }
    if (n != elements_.size()) {
        throw TypeError("an array of " + std::to_string(n) + " elements cannot hold " + std::to_string(elements_.size()) +
                        " values");
    }
}

bool operator==(const GenericArray& a, const GenericArray& b) {
    return a.shape_ == b.shape_ && a.column_major_ == b.column_major_ && a.elements_ == b.elements_;
}

}  // namespace kel
