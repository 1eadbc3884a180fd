#include "kel/h5/file.hpp"
#include "kel/transforms.hpp"

namespace kel {

void calibration(const std::string& filename) {
    h5::File input(filename, h5::Mode::ReadOnly);
    NdArray data = h5::read(input.id(), "/entry/data/data", false).as_array();
    snake_transform(data);
    write_h5_file("snake_transform.h5", data);
    // Frame i summed over its rows: one row of W sums per frame.
    NdArray sums = sum_axis(data, 1);
    h5::File output("calibration.h5", h5::Mode::Truncate, h5::Format::LibraryDefault);
    h5::write_array(output.id(), "/entry/data/data", sums);
    output.close();
}

}  // namespace kel
