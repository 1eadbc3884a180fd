#pragma once
// Sums of an array along one axis.
#include <cstddef>

#include "kel/ndarray.hpp"

namespace kel {

// `a` summed along `axis` (that axis removed from the shape). Integer and
// boolean elements are summed as 64-bit integers (unsigned for unsigned
// elements); floating-point elements keep their kind and width. Results are in
// native byte order. Throws kel::TypeError for another element kind, a
// column-major array or an axis out of range.
NdArray sum_axis(const NdArray& a, std::size_t axis);

}  // namespace kel
