#pragma once
// An appendable dataset that is made as soon as its layout is known: at once
// when the description gives it whole, else from the first value received.
// Hold defaults (values that stand in for a missing key) never fix the
// layout: until a received value does, they wait, and go in after it.
#include <optional>
#include <string>
#include <vector>

#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "rows.hpp"

namespace kel::depotline {

class GrowingDataset {
public:
    // A dataset that takes at most `max_rows` rows (0: no bound; a part of a
    // split dataset) is chunked no deeper than that.
    GrowingDataset(hid_t loc, std::string path, RowLayout layout, std::size_t max_rows = 0);

    // Appends one value (a received one, or a hold default when `held`). A
    // value that cannot be stored exactly gets a fill row; the refusals are returned.
    std::vector<Refusal> append(const Value& value, bool held = false);
    // Rows so far, those still waiting for the layout included.
    std::size_t rows() const { return dataset_ ? dataset_->rows() : waiting_.size(); }
    bool created() const { return dataset_.has_value(); }
    // The configured layout, completed by the first value received.
    const RowLayout& layout() const { return layout_; }
    const std::string& path() const { return path_; }
    // Writes the rows still waiting (taking the layout from the hold defaults
    // when no value was received); returns the refusals.
    std::vector<Refusal> finish();
    // Closes the dataset (call finish first).
    void close();

private:
    void create();
    // The layout that `row` completes; nothing when it conflicts with the configured one.
    std::optional<RowLayout> completed_by(const Value& row) const;
    std::vector<Refusal> put(const Value& row);
    std::vector<Refusal> write_waiting();
    Refusal refuse(const Value& value, const std::string& why);

    hid_t loc_;
    std::string path_;
    RowLayout layout_;
    std::size_t max_rows_;
    std::optional<h5::Appendable> dataset_;
    // Rows before the dataset exists: a hold default, or nothing for a fill row.
    std::vector<std::optional<Value>> waiting_;
};

}  // namespace kel::depotline
