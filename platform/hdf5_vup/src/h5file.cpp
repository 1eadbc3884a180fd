#include <exception>

#include "kel/h5/value_form.hpp"
#include "kel/hdf5_vup.hpp"

namespace kel {

namespace {

h5::Mode mode_of(const std::string& path, const std::string& mode) {
    if (mode == "w") return h5::Mode::CreateNextFree;
    throw h5::Error("cannot open '" + path + "' in mode '" + mode + "': only \"w\" is supported");
}

std::string join(const std::string& group, const std::string& key) {
    return (group.ends_with("/") ? group : group + "/") + key;
}

void check_open(const h5::File& file) {
    if (!file.is_open()) throw h5::Error("HDF5 file '" + file.path() + "' is closed");
}

}  // namespace

H5File::H5File(const std::string& path, const std::string& mode) : file_(path, mode_of(path, mode), h5::Format::Latest) {}

H5File::~H5File() {
    for (auto& d : datasets_) d->close();
}

std::shared_ptr<H5Dataset> H5File::create_dataset(const Value& description) {
    check_open(file_);
    auto dataset = std::make_shared<H5Dataset>(file_.id(), description);
    datasets_.push_back(dataset);
    return dataset;
}

void H5File::create_dataset_scalar(const std::string& datasetname, const Value& data) {
    check_open(file_);
    h5::write_value(file_.id(), datasetname, data);
}

void H5File::create_dataset_map(const std::string& group, const Map& record) {
    check_open(file_);
    h5::require_group(file_.id(), group);
    // Every entry is written, also after one fails; the first failure is thrown after the last.
    std::exception_ptr failure;
    for (const auto& [key, value] : record) {
        try {
            if (value.is_map()) {
                create_dataset_map(join(group, key), value.as_map());
            } else {
                h5::write_value(file_.id(), join(group, key), value);
            }
        } catch (const h5::Error&) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void H5File::create_dataset_numpy(const std::string& path, const NdArray& array) {
    check_open(file_);
    h5::write_array(file_.id(), path, array);
}

H5Dataset& H5File::dset(const std::string& path) const {
    for (const auto& d : datasets_)
        if (d->datasetname() == path) return *d;
    throw KeyError("no dataset '" + path + "' was created in '" + file_.path() + "'");
}

void H5File::close() {
    // The file is closed also when a dataset fails to; the first failure is thrown.
    std::exception_ptr failure;
    for (auto& d : datasets_) {
        try {
            d->close();
        } catch (const h5::Error&) {
            if (!failure) failure = std::current_exception();
        }
    }
    try {
        file_.close();
    } catch (const h5::Error&) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kel
