#pragma once
// Processing functions for detector frames taken in a raster scan.
#include <cstdint>
#include <string>

#include "kel/array_sum.hpp"
#include "kel/ndarray.hpp"

namespace kel {

// Puts the frames of a serpentine raster scan (N x H x W, lines of `column`
// frames run alternately forwards and backwards) back into line order: the
// frames of every odd line are reversed. `data` is rebound to the reordered
// array, which is also returned. Throws, leaving `data` as it was, when `data`
// has not three axes, is column-major, or N is not a multiple of a positive `column`.
NdArray snake_transform(NdArray& data, std::int64_t column = 5);

// Writes the raw bytes of `data` (no header, no shape) to `filepath`,
// created or truncated. Throws std::runtime_error when it cannot.
void write_h5_file(const std::string& filepath, const NdArray& data);

// Reads "/entry/data/data" (N x H x W) of the HDF5 file `filename`, reorders it
// with snake_transform, dumps the frames raw to "snake_transform.h5" and writes
// the per-frame column sums (N x W) as "/entry/data/data" of a new
// "calibration.h5"; both in the working directory.
void calibration(const std::string& filename);

}  // namespace kel
