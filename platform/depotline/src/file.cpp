#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "file_watch.hpp"
#include "growing_dataset.hpp"
#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel/logging.hpp"
#include "record_writer.hpp"
#include "split_dataset.hpp"

namespace kel::depotline {

namespace {
bool named(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
void add(std::vector<Refusal>& to, std::vector<Refusal> more) {
    for (Refusal& r : more) to.push_back(std::move(r));
}
// The refusals of the value that came under `name`, named so.
void add(std::vector<Refusal>& to, std::vector<Refusal> more, const std::string& name) {
    for (Refusal& r : more) r.name = name;
    add(to, std::move(more));
}
}  // namespace

struct File::Impl {
    std::string filepath;
    h5::File file;
    logging::Logger& log = logging::getLogger("depotline");
    std::map<std::string, GrowingDataset> appendables;  // by the name routed records use
    std::map<std::string, SplitDataset> splits;
    std::optional<FileWatch> watch;
    std::string stopped;       // why the file takes no more writes; empty while it does
    bool lost = false;         // removed, moved, replaced or cut under the writer
    std::size_t kept = 0;      // appends flushed to the file
    bool unflushed = false;    // appends since the last flush

    void require_open(const char* operation) const {
        if (!file.is_open()) throw Error(std::string(operation) + ": HDF5 file '" + filepath + "' is closed");
    }
    // Before a write: the file is open, takes writes and is still in place;
    // throws Stopped otherwise.
    void guard(const char* operation) {
        require_open(operation);
        if (stopped.empty()) {
            if (std::optional<std::string> what = watch->look()) {
                stopped = *what + " during the scan";
                lost = true;
            }
        }
        if (!stopped.empty()) throw Stopped(stopped);
    }
    // A write the system refused: no more writes go to the file, so closing
    // it needs nothing more of the disk.
    [[noreturn]] void stop(const h5::IoError& e) {
        stopped = e.what();
        throw Stopped(stopped);
    }
    // What the file holds, told when its writes stopped.
    std::string stopped_text(const std::vector<std::string>& datasets) const;

    std::vector<Refusal> append(const std::string& name, const Value& value, bool held) {
        GrowingDataset& plain = appendables.at(name);
        if (value.is_map() && !plain.created() && !plain.layout().dtype) {
            // A record grows one dataset per member below a name that no
            // dtype and no earlier value made a dataset of plain values.
            std::vector<Refusal> refused;
            for (const auto& [key, member] : value.as_map()) {
                const std::string path = join_path(name, key);
                appendables.try_emplace(path, file.id(), path, RowLayout{});
                add(refused, append(path, member, held));
            }
            return refused;
        }
        return plain.append(value, held);
    }
};

File::File(const std::string& filepath) : impl_(std::make_unique<Impl>()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path folder = fs::path(filepath).parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) throw Error("cannot create the folder of '" + filepath + "': " + ec.message());
    }
    try {
        // The library's default format bounds: the latest format marks a
        // file open for writing in its superblock until it is closed, and
        // readers refuse a file so marked, which a file whose writer stopped
        // early would keep.
        impl_->file = h5::File(filepath, h5::Mode::CreateNextFree, h5::Format::LibraryDefault);
    } catch (const h5::Error& e) {
        throw Error(e.what());
    }
    impl_->filepath = impl_->file.path();
    impl_->watch.emplace(impl_->filepath, impl_->file.descriptor());
    if (impl_->filepath != filepath) {
        impl_->log.warning("HDF5 file '" + filepath + "' exists already and is not overwritten; writing '" +
                           impl_->filepath + "' instead");
    }
}

File::~File() {
    try {
        close();
    } catch (const std::exception& e) {
        impl_->log.error(e.what());
    }
}

const std::string& File::filepath() const { return impl_->filepath; }

bool File::is_open() const { return impl_->file.is_open(); }

void File::create_dataset_map(const Value& record) {
    impl_->guard("create_dataset_map");
    if (record.is_null()) return;
    if (!record.is_map()) {
        impl_->log.error("'" + impl_->filepath + "': create_dataset_map takes a record, not a " + record.kind_name() +
                         "; nothing written");
        return;
    }
    try {
        write_record(impl_->file.id(), "", record.as_map(), impl_->log, impl_->filepath);
    } catch (const h5::IoError& e) {
        impl_->stop(e);
    }
}

void File::create_dataset_append(const Value& descriptions) {
    impl_->guard("create_dataset_append");
    if (!descriptions.is_list()) throw Error("create_dataset_append takes a list of dataset descriptions");
    for (const Value& d : descriptions.as_list()) {
        const Value& name = d.get("datasetname");
        if (!d.is_map() || !name.is_text()) throw Error("a dataset description needs a datasetname text: " + repr(d));
        if (impl_->appendables.contains(name.as_text())) continue;  // several keys may feed one dataset
        RowLayout layout = layout_of_description(d, name.as_text());
        try {
            impl_->appendables.try_emplace(name.as_text(), impl_->file.id(), name.as_text(), layout);
        } catch (const h5::IoError& e) {
            impl_->stop(e);
        } catch (const h5::Error& e) {
            throw Error("'" + impl_->filepath + "': " + e.what());
        }
    }
}

void File::create_dataset_append_split(const Value& pairs) {
    impl_->guard("create_dataset_append_split");
    if (!pairs.is_list()) throw Error("create_dataset_append_split takes a list of [datasetname, splitSize] pairs");
    for (const Value& p : pairs.as_list()) {
        if (!p.is_list() || p.size() < 2 || !p.at(0).is_text()) throw Error("a split pair is [datasetname, splitSize], not " + repr(p));
        const std::string& name = p.at(0).as_text();
        const Value& size = p.at(1);
        bool whole = size.is_int() || (size.is_real() && size.as_real() == static_cast<double>(static_cast<std::int64_t>(size.as_real())));
        if (!whole || size.as_real() < 1) throw Error("split dataset '" + name + "': splitSize must be a whole number of at least 1, not " + repr(size));
        impl_->splits.try_emplace(name, impl_->file.id(), name, static_cast<std::size_t>(size.as_real()));
    }
}

std::vector<Refusal> File::dataset_append_map(const Value& values, const std::vector<std::string>& held) {
    impl_->guard("dataset_append_map");
    if (!values.is_map()) throw Error("dataset_append_map takes a record of dataset name to value");
    std::vector<Refusal> refused;
    for (const auto& [name, value] : values.as_map()) {
        if (!impl_->appendables.contains(name)) {
            impl_->log.error("'" + impl_->filepath + "': no appendable dataset '" + name + "' was declared; entry skipped");
            continue;
        }
        impl_->unflushed = true;
        try {
            add(refused, impl_->append(name, value, named(held, name)), name);
        } catch (const h5::IoError& e) {
            impl_->stop(e);
        } catch (const std::exception& e) {
            impl_->log.error("'" + impl_->filepath + "': dataset '" + name + "': " + e.what() + "; entry skipped");
        }
    }
    return refused;
}

std::vector<Refusal> File::dataset_append_split_map(const Value& values, const Value& /*CTType*/, const Value& /*identify*/,
                                                    const std::vector<std::string>& held) {
    impl_->guard("dataset_append_split_map");
    if (!values.is_map()) throw Error("dataset_append_split_map takes a record of dataset name to value");
    std::vector<Refusal> refused;
    for (const auto& [name, value] : values.as_map()) {
        auto it = impl_->splits.find(name);
        if (it == impl_->splits.end()) {
            impl_->log.error("'" + impl_->filepath + "': no split dataset '" + name + "' was declared; entry skipped");
            continue;
        }
        impl_->unflushed = true;
        try {
            add(refused, it->second.append(value, named(held, name)), name);
        } catch (const h5::IoError& e) {
            impl_->stop(e);
        } catch (const std::exception& e) {
            impl_->log.error("'" + impl_->filepath + "': split dataset '" + name + "': " + e.what() + "; entry skipped");
        }
    }
    return refused;
}

void File::flush() {
    impl_->guard("flush");
    try {
        impl_->file.flush();
    } catch (const h5::IoError& e) {
        impl_->stop(e);
    }
    if (impl_->unflushed) ++impl_->kept;
    impl_->unflushed = false;
}

bool File::stopped() const { return !impl_->stopped.empty(); }

std::string File::Impl::stopped_text(const std::vector<std::string>& datasets) const {
    const std::string rows = std::to_string(kept) + (kept == 1 ? " append" : " appends");
    if (lost) return "'" + filepath + "': " + stopped + "; what the " + rows + " wrote there is not kept";
    std::string text = "'" + filepath + "': writing stopped after " + rows + ": " + stopped + "; ";
    try {
        h5::File back(filepath, h5::Mode::ReadOnly);
        for (const std::string& d : datasets)
            if (h5::exists(back.id(), d)) h5::shape_of(back.id(), d);
        return text + "the file is readable and holds the rows of the " + rows + " before";
    } catch (const std::exception& e) {
        return text + "the file is unreadable (" + e.what() + ")";
    }
}

void File::close(bool /*block*/, const Value& /*CTType*/, const Value& /*identify*/) {
    if (!impl_->file.is_open()) return;
    // Rows still waiting for their type go in first, then everything is
    // flushed; a file that takes no more is sealed, so that closing needs
    // nothing of the disk. Datasets close before the file, which closes
    // only when nothing in it is open; every one is closed even when one
    // fails, and the first failure is reported.
    std::optional<std::string> failure;
    auto attempt = [this, &failure](auto&& step) {
        try {
            for (const Refusal& r : step()) impl_->log.error("'" + impl_->filepath + "': " + r.message);
        } catch (const Stopped&) {
        } catch (const h5::IoError& e) {
            if (impl_->stopped.empty()) impl_->stopped = e.what();
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        }
    };
    std::vector<std::string> datasets;
    for (auto& [name, d] : impl_->appendables) {
        datasets.push_back(d.path());
        attempt([&] {
            impl_->guard("close");
            return d.finish();
        });
    }
    for (auto& [name, d] : impl_->splits) {
        for (std::size_t n = 1; n <= d.parts(); ++n) datasets.push_back(part_name(name, n));
        attempt([&] {
            impl_->guard("close");
            return d.finish();
        });
    }
    attempt([this] {
        flush();
        return std::vector<Refusal>{};
    });
    if (!impl_->stopped.empty()) {
        try {
            impl_->file.seal();
        } catch (const std::exception& e) {
            impl_->log.error(e.what());
        }
    }
    for (auto& [name, d] : impl_->appendables) attempt([&d] {
        d.close();
        return std::vector<Refusal>{};
    });
    for (auto& [name, d] : impl_->splits) attempt([&d] {
        d.close();
        return std::vector<Refusal>{};
    });
    impl_->appendables.clear();
    impl_->splits.clear();
    attempt([this] {
        impl_->file.close();
        return std::vector<Refusal>{};
    });
    impl_->watch.reset();  // its descriptor shares the file's lock
    if (!impl_->stopped.empty()) throw Stopped(impl_->stopped_text(datasets));
    if (failure) throw Error(*failure);
}

void File::discard() {
    try {
        close();
    } catch (const std::exception& e) {
        impl_->log.error(e.what());
    }
    std::error_code ec;
    std::filesystem::remove(impl_->filepath, ec);
    if (ec) impl_->log.error("cannot remove '" + impl_->filepath + "': " + ec.message());
}

std::shared_ptr<File> open(const std::string& filepath) { return std::make_shared<File>(filepath); }

}  // namespace kel::depotline
