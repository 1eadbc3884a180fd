/*
 * Writes values into a chain of GrowingDataset parts, opening the next part when the current one
 * holds split_size_ rows. Each part is finished and closed before the next one starts, and the
 * layout one part learned is passed on to the next.
 */
#include "split_dataset.hpp"

namespace kel::depotline {

SplitDataset::SplitDataset(hid_t loc, std::string base, std::size_t split_size)
    : loc_(loc), base_(std::move(base)), split_size_(split_size) {}

std::vector<Refusal> SplitDataset::append(const Value& value, bool held) {
    std::vector<Refusal> refused;
    if (!part_ || part_->rows() >= split_size_) {
        if (part_) {
            refused = part_->finish();
            part_->close();
        }
        // Part numbers start at 1, so the first part is base_000001.
        part_.emplace(loc_, part_name(base_, ++part_no_), layout_, split_size_);
    }
    for (Refusal& r : part_->append(value, held)) refused.push_back(std::move(r));
    if (part_->created()) layout_ = part_->layout();
    return refused;
}

std::vector<Refusal> SplitDataset::finish() { return part_ ? part_->finish() : std::vector<Refusal>{}; }

void SplitDataset::close() {
    if (part_) part_->close();
}

}  // namespace kel::depotline
