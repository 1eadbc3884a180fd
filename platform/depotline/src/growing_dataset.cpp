#include "growing_dataset.hpp"

#include "kel/depotline/hdf5.hpp"

namespace kel::depotline {

namespace {
std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + ")";
}
}  // namespace

GrowingDataset::GrowingDataset(hid_t loc, std::string path, RowLayout layout)
    : loc_(loc), path_(std::move(path)), layout_(std::move(layout)) {
    if (layout_.complete()) create();
}

void GrowingDataset::create() {
    if (layout_.is_text()) {
        dataset_ = h5::Appendable::create_text(loc_, path_);
    } else {
        dataset_ = h5::Appendable::create(loc_, path_, *layout_.dtype, *layout_.shape, 0);
    }
}

void GrowingDataset::append(const Value& row) {
    if (!dataset_) {
        RowLayout seen = layout_of_row(row);
        RowLayout merged = layout_;
        if (!merged.dtype) merged.dtype = seen.dtype;
        if (merged.is_text() != seen.is_text()) {
            throw Error("dataset '" + path_ + "': a " + row.kind_name() + " entry does not fit its configured dtype " + *merged.dtype);
        }
        if (!merged.is_text()) {
            if (!merged.shape) {
                merged.shape = seen.shape;
            } else if (row.is_array() && *merged.shape != *seen.shape) {
                throw Error("dataset '" + path_ + "': an entry of shape " + shape_text(*seen.shape) +
                            " does not fit its configured shape " + shape_text(*merged.shape));
            }
        }
        layout_ = std::move(merged);
        create();
    }
    dataset_->append(row);
}

void GrowingDataset::close() {
    if (dataset_) dataset_->close();
}

}  // namespace kel::depotline
