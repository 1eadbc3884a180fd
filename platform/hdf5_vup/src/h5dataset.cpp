/*
 * Builds an appendable HDF5 dataset from a description and stores entries into it one append at a
 * time. The constructor takes the entry shape from the elements of shape after the first and
 * creates a text or typed Appendable. append runs store inside the file's write call. store
 * decides whether an array is one entry, a batch, or one entry behind a leading count of 1.
 * Anything store cannot place gets a fill row before it throws, so the row count still grows by
 * one.
 */
#include "kel/h5/types.hpp"
#include "kel/hdf5_vup.hpp"

#include <algorithm>

namespace kel {

namespace {

std::vector<std::size_t> entry_shape(const Value& description, const std::string& name) {
    // The first shape element is the entry count and is skipped: [0, 512, 512] gives entry shape
    // (512, 512), and [0] a scalar entry.
    const List& shape = description.at("shape").as_list();
    if (shape.empty()) throw h5::Error("dataset '" + name + "': shape must name the entry count first");
    std::vector<std::size_t> entry;
    for (std::size_t k = 1; k < shape.size(); ++k) {
        const std::int64_t extent = shape[k].as_int();
        if (extent < 0) throw h5::Error("dataset '" + name + "': negative extent in shape");
        entry.push_back(static_cast<std::size_t>(extent));
    }
    return entry;
}

}  // namespace

H5Dataset::H5Dataset(std::shared_ptr<h5::WrittenFile> file, const Value& description)
    : file_(std::move(file)), datasetname_(description.at("datasetname").as_text()) {
    const std::string& dtype = description.at("dtype").as_text();
    const std::vector<std::size_t> entry = entry_shape(description, datasetname_);
    entry_shape_ = entry;
    // Only "str" and "string" make a text dataset here; "text" goes on to dtype_from_name.
    if (dtype == "str" || dtype == "string") {
        if (!entry.empty()) throw h5::Error("dataset '" + datasetname_ + "': text entries must be single texts");
        appendable_ = h5::Appendable::create_text(file_->id(), datasetname_);
        return;
    }
    const std::string text = h5::dtype_from_name(dtype);
    std::size_t entry_bytes = DType::parse(text).itemsize;
    // For "<u2" frames of 512 by 512 this gives 2 * 512 * 512 = 524288 bytes, at least 65536, so
    // each frame gets a chunk.
    for (std::size_t d : entry) entry_bytes *= d;
    // Large entries (frames) get a chunk each; small ones share chunks of about 1 MiB.
    appendable_ = h5::Appendable::create(file_->id(), datasetname_, text, entry, entry_bytes >= (1u << 16) ? 1 : 0);
}

void H5Dataset::append(const Value& entry) {
    if (!is_open()) throw h5::Error("dataset '" + datasetname_ + "' belongs to a closed file");
    file_->write("appending to dataset '" + datasetname_ + "'", [&] {
        file_->appended();
        store(entry);
    });
}

void H5Dataset::store(const Value& entry) {
    if (entry.is_array()) {
        const NdArray& a = entry.as_array();
        // An entry with a count axis in front ((1,) for one number, (n, 512, 512)
        // for n frames) is that many entries, each stored as append stores one.
        if (a.ndim() == entry_shape_.size() + 1 && a.shape()[0] == 1 && !a.column_major()) {
            appendable_.append(Value(NdArray(a.dtype(), {a.shape().begin() + 1, a.shape().end()}, a.buffer())));
        } else if (a.ndim() == entry_shape_.size() + 1 && a.shape()[0] > 1 &&
                   std::equal(entry_shape_.begin(), entry_shape_.end(), a.shape().begin() + 1)) {
            appendable_.append_rows(a);
        } else {
            // Any other array goes to append as one entry, which judges its shape.
            appendable_.append(entry);
        }
        return;
    }
    // A text dataset takes a one-element list holding a text, stored as the bare text.
    if (entry.is_list() && entry.size() == 1 && entry.at(0).is_text()) {
        appendable_.append(entry.at(0));
        return;
    }
    // Anything else is refused with a fill row, an absent value among them.
    appendable_.append_fill();
    // A one-element list is shown by its element, so [null] is reported as an absent value.
    const Value shown = entry.is_list() && entry.size() == 1 ? entry.at(0) : entry;
    throw h5::RowRefused(datasetname_, appendable_.type_text(), appendable_.rows() - 1, h5::short_text(shown),
                         std::string(shown.is_null() ? "an absent value" : "a " + std::string(shown.kind_name()) + " value") +
                             " is no entry");
}

Value H5Dataset::read() const {
    if (!is_open()) throw h5::Error("dataset '" + datasetname_ + "' belongs to a closed file");
    return h5::read(file_->id(), datasetname_, false);
}

}  // namespace kel
