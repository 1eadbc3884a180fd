#include "kel/h5/types.hpp"
#include "kel/hdf5_vup.hpp"

namespace kel {

namespace {

std::vector<std::size_t> entry_shape(const Value& description, const std::string& name) {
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

H5Dataset::H5Dataset(hid_t file, const Value& description)
    : file_(file), datasetname_(description.at("datasetname").as_text()) {
    const std::string& dtype = description.at("dtype").as_text();
    const std::vector<std::size_t> entry = entry_shape(description, datasetname_);
    if (dtype == "str" || dtype == "string") {
        if (!entry.empty()) throw h5::Error("dataset '" + datasetname_ + "': text entries must be single texts");
        appendable_ = h5::Appendable::create_text(file, datasetname_);
        return;
    }
    const std::string text = h5::dtype_from_name(dtype);
    std::size_t entry_bytes = DType::parse(text).itemsize;
    for (std::size_t d : entry) entry_bytes *= d;
    // Large entries (frames) get a chunk each; small ones share chunks of about 1 MiB.
    appendable_ = h5::Appendable::create(file, datasetname_, text, entry, entry_bytes >= (1u << 16) ? 1 : 0);
}

void H5Dataset::append(const Value& entry) {
    if (!is_open()) throw h5::Error("dataset '" + datasetname_ + "' belongs to a closed file");
    if (entry.is_array()) {
        appendable_.append(entry);
        return;
    }
    if (entry.is_list() && entry.size() == 1 && entry.at(0).is_text()) {
        appendable_.append(entry.at(0));
        return;
    }
    if (entry.is_list() && entry.size() == 1 && entry.at(0).is_null()) {
        throw h5::Error("an absent value cannot be appended to dataset '" + datasetname_ + "'");
    }
    throw h5::Error("a " + std::string(entry.kind_name()) + " value cannot be appended to dataset '" + datasetname_ + "'");
}

Value H5Dataset::read() const {
    if (!is_open()) throw h5::Error("dataset '" + datasetname_ + "' belongs to a closed file");
    return h5::read(file_, datasetname_, false);
}

}  // namespace kel
