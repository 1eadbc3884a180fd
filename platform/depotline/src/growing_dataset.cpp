/*
 * Creates an appendable dataset once its row layout is complete, and until then keeps rows in a
 * waiting list. append turns each value into a row with row_of. While no dataset exists, held
 * defaults and refusals queue in waiting_. The first received value completes the layout through
 * completed_by, creates the dataset, replays waiting_ and then stores itself. finish does the same
 * from the first held default when no value came. Every refusal still takes a row, so row numbers
 * match arrival order, and refusals go back to the caller as a list.
 */
#include "growing_dataset.hpp"

namespace kel::depotline {

namespace {
void add(std::vector<Refusal>& to, std::vector<Refusal> more) {
    for (Refusal& r : more) to.push_back(std::move(r));
}
}  // namespace

GrowingDataset::GrowingDataset(hid_t loc, std::string path, RowLayout layout, std::size_t max_rows)
    : loc_(loc), path_(std::move(path)), layout_(std::move(layout)), max_rows_(max_rows) {
    // A layout the description gives whole creates the dataset at once; otherwise creation waits
    // for append or finish.
    if (layout_.complete()) create();
}

void GrowingDataset::create() {
    if (layout_.is_text()) {
        dataset_ = h5::Appendable::create_text(loc_, path_, max_rows_);
    } else {
        dataset_ = h5::Appendable::create(loc_, path_, *layout_.dtype, *layout_.shape, 0, max_rows_);
    }
}

std::optional<RowLayout> GrowingDataset::completed_by(const Value& row) const {
    const RowLayout seen = layout_of_row(row);
    RowLayout merged = layout_;
    if (!merged.dtype) merged.dtype = seen.dtype;
    // Text and numbers never complete each other: a configured "<f8" with a Text row gives
    // nothing, while an open dtype simply takes the row's, so it never conflicts.
    if (merged.is_text() != seen.is_text()) return std::nullopt;
    // Only an open shape is filled in; a configured shape is kept even when the row's own shape
    // differs.
    if (!merged.is_text() && !merged.shape) merged.shape = seen.shape;
    return merged;
}

Refusal GrowingDataset::refuse(const Value& value, const std::string& why) {
    // A fill row, or an empty slot in waiting_, is added first so that rows() - 1 below is the
    // index of the refused row.
    if (dataset_) {
        dataset_->append_fill();
    } else {
        waiting_.emplace_back();
    }
    // The dataset's type as far as it is known: the first value received fixes what the description leaves open.
    std::string type = dataset_ ? dataset_->type_text() : layout_.is_text() ? "str ()" : layout_.dtype.value_or("type open");
    if (!dataset_ && !layout_.is_text() && layout_.dtype) type += layout_.shape ? " " + h5::shape_text(*layout_.shape) : ", shape open";
    return Refusal{path_, rows() - 1, "dataset '" + path_ + "' (" + type + "), row " + std::to_string(rows() - 1) + ": " +
                                          h5::short_text(value) + " refused: " + why + "; the row holds the fill value"};
}

// Needs dataset_ to exist; a refusal raised by the dataset becomes a Refusal carrying the row
// index it reports.
std::vector<Refusal> GrowingDataset::put(const Value& row) {
    try {
        dataset_->append(row);
    } catch (const h5::RowRefused& e) {
        return {Refusal{path_, e.row, e.what()}};
    }
    return {};
}

std::vector<Refusal> GrowingDataset::write_waiting() {
    std::vector<Refusal> refused;
    // Rows are replayed in arrival order, and an empty slot becomes a fill row, so indices stay as
    // rows() reported them.
    for (const std::optional<Value>& row : waiting_) {
        if (row) {
            add(refused, put(*row));
        } else {
            dataset_->append_fill();
        }
    }
    waiting_.clear();
    return refused;
}

std::vector<Refusal> GrowingDataset::append(const Value& value, bool held) {
    Value row;
    try {
        // A value with no entry form is refused before anything else, but it still takes a row.
        row = row_of(value);
    } catch (const Error& e) {
        return {refuse(value, e.what())};
    }
    if (dataset_) return put(row);
    // Held defaults never fix the layout, so they queue even when they could complete it.
    if (held) {
        waiting_.emplace_back(std::move(row));
        return {};
    }
    std::optional<RowLayout> layout = completed_by(row);
    if (!layout) {
        // Only reached when a configured dtype contradicts the row, because an open dtype always
        // merges, so *layout_.dtype is set here.
        return {refuse(value, std::string("a ") + row.kind_name() + " does not fit the configured dtype " + *layout_.dtype)};
    }
    // Waiting rows came first, so they are written before this one: two held defaults and then
    // this value make rows 0, 1 and 2.
    layout_ = std::move(*layout);
    create();
    std::vector<Refusal> refused = write_waiting();
    add(refused, put(row));
    return refused;
}

std::vector<Refusal> GrowingDataset::finish() {
    std::vector<Refusal> refused;
    // Only when no dataset was made and rows are waiting.
    if (!dataset_ && !waiting_.empty()) {
        // No value was received: the first hold default gives the layout.
        for (const std::optional<Value>& row : waiting_) {
            if (!row) continue;
            if (std::optional<RowLayout> layout = completed_by(*row)) {
                layout_ = std::move(*layout);
                create();
            }
            // Only the first held default is tried; if it conflicts, the loop still stops and the
            // waiting rows fall to the refusal below.
            break;
        }
        if (dataset_) {
            refused = write_waiting();
        } else {
            // One refusal, at row 0, covers all waiting rows, giving their count.
            refused.push_back(Refusal{path_, 0, "dataset '" + path_ + "': no value gave it a type; its " +
                                                    std::to_string(waiting_.size()) + " rows are not written"});
            waiting_.clear();
        }
    }
    return refused;
}

// Waiting rows are written only by finish, so close alone drops them.
void GrowingDataset::close() {
    if (dataset_) dataset_->close();
}

}  // namespace kel::depotline
