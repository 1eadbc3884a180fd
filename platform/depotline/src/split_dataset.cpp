#include "split_dataset.hpp"

namespace kel::depotline {

SplitDataset::SplitDataset(hid_t loc, std::string base, std::size_t split_size)
    : loc_(loc), base_(std::move(base)), split_size_(split_size) {}

void SplitDataset::append(const Value& row) {
    if (!part_ || part_->rows() >= split_size_) {
        if (part_) part_->close();
        part_.emplace(loc_, part_name(base_, ++part_no_), layout_);
    }
    part_->append(row);
    layout_ = part_->layout();
}

void SplitDataset::close() {
    if (part_) part_->close();
}

}  // namespace kel::depotline
