/*
 * H5File opens an h5::WrittenFile, accepting only mode "w", and keeps it in a shared pointer that
 * every H5Dataset it creates also receives. Each write runs inside file_->write under the name of
 * the calling method. The datasets created through create_dataset are kept so that dset() can find
 * them by name and so that close, discard and the destructor can close them. close() hands the
 * file the created datasets' names along with a callback that closes them, while the destructor
 * goes through close_unread and swallows any std::exception.
 */
#include <exception>

#include "kel/h5/value_form.hpp"
#include "kel/hdf5_vup.hpp"

namespace kel {

namespace {

std::string checked_mode(const std::string& path, const std::string& mode) {
    // The path is returned so the check can run inside the member initializer; any other mode
    // throws before a file is made.
    if (mode == "w") return path;
    throw h5::Error("cannot open '" + path + "' in mode '" + mode + "': only \"w\" is supported");
}

std::string join(const std::string& group, const std::string& key) {
    // Example: "a" and "b" give "a/b", and "/" and "b" give "/b".
    return (group.ends_with("/") ? group : group + "/") + key;
}

}  // namespace

H5File::H5File(const std::string& path, const std::string& mode)
    : file_(std::make_shared<h5::WrittenFile>(checked_mode(path, mode))) {}

H5File::~H5File() {
    try {
        file_->close_unread([this] { close_datasets(); });
    } catch (const std::exception&) {  // told only to a caller that closes
    }
}

std::shared_ptr<H5Dataset> H5File::create_dataset(const Value& description) {
    auto dataset = file_->write("create_dataset", [&] { return std::make_shared<H5Dataset>(file_, description); });
    datasets_.push_back(dataset);
    return dataset;
}

void H5File::create_dataset_scalar(const std::string& datasetname, const Value& data) {
    file_->write("create_dataset_scalar", [&] { h5::write_value(file_->id(), datasetname, data); });
}

void H5File::create_dataset_map(const std::string& group, const Map& record) {
    // The group is made first so every entry below has its parent.
    file_->write("create_dataset_map", [&] { h5::require_group(file_->id(), group); });
    // Every entry is written, also after one fails; the first failure is thrown after the last.
    std::exception_ptr failure;
    for (const auto& [key, value] : record) {
        try {
            if (value.is_map()) {
                // A nested map becomes a subgroup; an h5::Error from anywhere inside it is caught
                // below and kept only if it is the first one.
                create_dataset_map(join(group, key), value.as_map());
            } else {
                file_->write("create_dataset_map", [&] { h5::write_value(file_->id(), join(group, key), value); });
            }
        } catch (const h5::Stopped&) {
            // A Stopped ends the walk at once instead of being kept for the end.
            throw;
        } catch (const h5::Error&) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void H5File::create_dataset_numpy(const std::string& path, const NdArray& array) {
    file_->write("create_dataset_numpy", [&] { h5::write_array(file_->id(), path, array); });
}

H5Dataset& H5File::dset(const std::string& path) const {
    // Linear search by name; with duplicate names the earliest created wins.
    for (const auto& d : datasets_)
        if (d->datasetname() == path) return *d;
    throw KeyError("no dataset '" + path + "' was created in '" + file_->path() + "'");
}

void H5File::flush() { file_->flush(); }

void H5File::close() {
    std::vector<std::string> names;
    for (const auto& d : datasets_) names.push_back(d->datasetname());
    file_->close(names, [this] { close_datasets(); });
}

void H5File::close_datasets() {
    std::exception_ptr failure;
    // Every dataset gets its close even after one throws h5::Error; only the first such error is
    // rethrown.
    for (auto& d : datasets_) {
        try {
            d->close();
        } catch (const h5::Error&) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

std::string H5File::discard() {
    return file_->discard([this] {
        for (auto& d : datasets_) d->close();
    });
}

}  // namespace kel
