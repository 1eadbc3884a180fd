#pragma once
// A dataset written in parts of at most `split_size` entries each; the next
// part is made when the entry that needs it arrives.
#include <optional>
#include <string>

#include "growing_dataset.hpp"

namespace kel::depotline {

class SplitDataset {
public:
    SplitDataset(hid_t loc, std::string base, std::size_t split_size);

    void append(const Value& row);
    // Parts made so far.
    std::size_t parts() const { return part_no_; }
    void close();

private:
    hid_t loc_;
    std::string base_;
    std::size_t split_size_;
    std::size_t part_no_ = 0;
    RowLayout layout_;  // learned from the first entry, used for every later part
    std::optional<GrowingDataset> part_;
};

}  // namespace kel::depotline
