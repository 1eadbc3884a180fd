#pragma once
// An appendable dataset that is made as soon as its layout is known: at once
// when the description gives it whole, else from the first entry.
#include <optional>
#include <string>

#include "kel/h5/file.hpp"
#include "rows.hpp"

namespace kel::depotline {

class GrowingDataset {
public:
    GrowingDataset(hid_t loc, std::string path, RowLayout layout);

    // Appends one entry (in the form row_of gives); throws when it does not fit.
    void append(const Value& row);
    std::size_t rows() const { return dataset_ ? dataset_->rows() : 0; }
    bool created() const { return dataset_.has_value(); }
    // The configured layout, completed by the first entry.
    const RowLayout& layout() const { return layout_; }
    const std::string& path() const { return path_; }
    void close();

private:
    void create();

    hid_t loc_;
    std::string path_;
    RowLayout layout_;
    std::optional<h5::Appendable> dataset_;
};

}  // namespace kel::depotline
