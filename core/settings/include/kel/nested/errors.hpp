#pragma once
// Errors of the YAML document model and of key-path reads and writes.
#include <stdexcept>

namespace kel::yaml {

// Base of every failure raised by the document model.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text that is not one valid YAML document (with its line and column).
struct ParseError : Error {
    using Error::Error;
};

// A key path that cannot be followed or written: a step into a scalar, a null
// section or a sequence, a position outside a sequence, an empty path to write.
struct PathError : Error {
    using Error::Error;
};

// A value that cannot take the kind of the value it replaces, or that a
// document cannot hold.
struct ConvertError : Error {
    using Error::Error;
};

// A node that contains itself through an alias, where a finite value is needed.
struct CycleError : Error {
    using Error::Error;
};

}  // namespace kel::yaml
