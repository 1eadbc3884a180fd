#pragma once
// Error types shared by every deliverable.
#include <stdexcept>
#include <string>

namespace kel {

// A checked read of a key that is not there.
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value of another kind than the operation needs.
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A frame that is not a valid encoded value.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value that the message encoding cannot carry.
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace kel
