#pragma once
// A dataset written in parts of at most `split_size` entries each; the next
// part is made when the entry that needs it arrives.
#include <optional>
#include <string>
#include <vector>

#include "growing_dataset.hpp"

namespace kel::depotline {

class SplitDataset {
public:
    SplitDataset(hid_t loc, std::string base, std::size_t split_size);

    // As GrowingDataset::append, into the current part.
    std::vector<Refusal> append(const Value& value, bool held = false);
    // Parts made so far.
    std::size_t parts() const { return part_no_; }
    // As GrowingDataset::finish and close, for the current part.
    std::vector<Refusal> finish();
    void close();

private:
    hid_t loc_;
    std::string base_;
    std::size_t split_size_;
    std::size_t part_no_ = 0;
    RowLayout layout_;  // learned from the first value received, used for every later part
    std::optional<GrowingDataset> part_;
};

}  // namespace kel::depotline
