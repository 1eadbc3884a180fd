/*
 * Implements File on top of an h5::WrittenFile, keeping appendable datasets and split datasets in
 * two maps keyed by the names routed records use. Each public write first runs Impl::guard, so a
 * closed or stopped file throws before anything is touched. An h5::IoError from any write goes
 * through Impl::stop, which marks the file stopped and rethrows it as Stopped; most other errors
 * become Error or are logged per entry. Closing finishes every dataset's waiting rows, collects
 * the dataset paths for the read back, and hands the dataset closing to the WrittenFile as a
 * callback.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>

#include "growing_dataset.hpp"
#include "kel/depotline/hdf5.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/written_file.hpp"
#include "kel/logging.hpp"
#include "record_writer.hpp"
#include "split_dataset.hpp"

namespace kel::depotline {

namespace {
// Linear search; `held` is expected to be short, one entry per key whose value is a hold default.
bool named(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}
void add(std::vector<Refusal>& to, std::vector<Refusal> more) {
    for (Refusal& r : more) to.push_back(std::move(r));
}
// The refusals of the value that came under `name`, named so.
void add(std::vector<Refusal>& to, std::vector<Refusal> more, const std::string& name) {
    // This overwrites any name set deeper down, so a refusal from a record member carries the
    // top-level key, while its `dataset` field still gives the member's path.
    for (Refusal& r : more) r.name = name;
    add(to, std::move(more));
}
}  // namespace

struct File::Impl {
    std::string filepath;
    std::optional<h5::WrittenFile> file;
    logging::Logger& log = logging::getLogger("depotline");
    // Member datasets that Impl::append grows for records are entered here too, under their joined
    // path, so later records find and reuse them.
    std::map<std::string, GrowingDataset> appendables;  // by the name routed records use
    std::map<std::string, SplitDataset> splits;

    // Before a write: the file is open, takes writes and is still in place;
    // throws Stopped otherwise.
    void guard(const char* operation) {
        // The h5::Stopped handler comes first, so a stopped file still reaches callers as Stopped
        // rather than as plain Error.
        try {
            file->guard(operation);
        } catch (const h5::Stopped& e) {
            throw Stopped(e.what());
        } catch (const h5::Error& e) {
            throw Error(e.what());
        }
    }
    // A write the system refused: no more writes go to the file, so closing
    // it needs nothing more of the disk.
    [[noreturn]] void stop(const h5::IoError& e) {
        // The WrittenFile records the reason first; stop_reason() then supplies the message that
        // later writes also report.
        file->stop(e);
        throw Stopped(file->stop_reason());
    }

    std::vector<Refusal> append(const std::string& name, const Value& value, bool held) {
        GrowingDataset& plain = appendables.at(name);
        // `plain` stays valid while members are inserted below, because std::map insertion does
        // not invalidate references to other elements. Once the dataset is created or has a dtype,
        // a record is passed to GrowingDataset::append as a plain value.
        if (value.is_map() && !plain.created() && !plain.layout().dtype) {
            // A record grows one dataset per member below a name that no
            // dtype and no earlier value made a dataset of plain values.
            std::vector<Refusal> refused;
            for (const auto& [key, member] : value.as_map()) {
                const std::string path = join_path(name, key);
                // try_emplace leaves an existing member dataset alone, so the second record reuses
                // it; RowLayout{} gives no dtype, so the member's type comes from its first value.
                appendables.try_emplace(path, file->id(), path, RowLayout{});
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
    // A bare file name has an empty parent path, and nothing is created for it.
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) throw Error("cannot create the folder of '" + filepath + "': " + ec.message());
    }
    try {
        impl_->file.emplace(filepath);
    } catch (const h5::Error& e) {
        throw Error(e.what());
    }
    // The WrittenFile may have picked a free name such as name_1.ext; every later message and
    // filepath() use that name.
    impl_->filepath = impl_->file->path();
    if (impl_->filepath != filepath) {
        impl_->log.warning("HDF5 file '" + filepath + "' exists already and is not overwritten; writing '" +
                           impl_->filepath + "' instead");
    }
}

File::~File() {
    // A destructor must not throw, so close failures, Stopped included, are only logged;
    // close_unread returns at once for a file that is already closed.
    try {
        close_unread();
    } catch (const std::exception& e) {
        impl_->log.error(e.what());
    }
}

const std::string& File::filepath() const { return impl_->filepath; }

bool File::is_open() const { return impl_->file->is_open(); }

void File::create_dataset_map(const Value& record) {
    impl_->guard("create_dataset_map");
    // The guard runs before the null check, so even a null record on a stopped file throws
    // Stopped.
    if (record.is_null()) return;
    if (!record.is_map()) {
        impl_->log.error("'" + impl_->filepath + "': create_dataset_map takes a record, not a " + record.kind_name() +
                         "; nothing written");
        return;
    }
    try {
        write_record(impl_->file->id(), "", record.as_map(), impl_->log, impl_->filepath);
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
        // The first description of a name fixes its layout; later descriptions of the same name
        // are skipped without being compared.
        if (impl_->appendables.contains(name.as_text())) continue;  // several keys may feed one dataset
        RowLayout layout = layout_of_description(d, name.as_text());
        try {
            impl_->appendables.try_emplace(name.as_text(), impl_->file->id(), name.as_text(), layout);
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
        // A real counts only when it has no fraction: 100.0 passes, 2.5 fails, and 0 then fails
        // the at-least-1 test. Only the first two elements of a pair are read.
        bool whole = size.is_int() || (size.is_real() && size.as_real() == static_cast<double>(static_cast<std::int64_t>(size.as_real())));
        if (!whole || size.as_real() < 1) throw Error("split dataset '" + name + "': splitSize must be a whole number of at least 1, not " + repr(size));
        // As with appendables, the first pair for a name wins; a repeated name keeps the first
        // splitSize.
        impl_->splits.try_emplace(name, impl_->file->id(), name, static_cast<std::size_t>(size.as_real()));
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
        // Called only for declared names, before the write is attempted.
        impl_->file->appended();
        try {
            // IoError is caught before std::exception, so a system failure stops the file and the
            // whole call throws, discarding the refusals gathered so far. Any other failure skips
            // only this entry.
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
        impl_->file->appended();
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

// There is no guard here; a stopped or closed file is reported by the WrittenFile itself and
// mapped like the guard's errors.
void File::flush() {
    try {
        impl_->file->flush();
    } catch (const h5::Stopped& e) {
        throw Stopped(e.what());
    } catch (const h5::Error& e) {
        throw Error(e.what());
    }
}

bool File::stopped() const { return impl_->file->stopped(); }

void File::close(bool /*block*/, const Value& /*CTType*/, const Value& /*identify*/, Clock::time_point read_back_by) {
    close_file(read_back_by);
}

void File::close_unread() { close_file(std::nullopt); }

File::Clock::duration File::close_cost() const { return impl_->file->close_cost(); }

void File::close_file(std::optional<Clock::time_point> read_back_by) {
    // This makes a second close, including the destructor's close_unread after close, do nothing.
    if (!impl_->file->is_open()) return;
    // Rows still waiting for their type go in first; the HDF5 layer then
    // flushes, seals a file that takes no more, and closes the datasets and
    // the file.
    std::optional<std::string> failure;  // the first, thrown once everything is closed
    // On a stopped file, guard throws Stopped and the dataset's waiting rows are dropped. An
    // IoError here stops the file, so each dataset finished after it skips the same way. Other
    // errors keep only the first message.
    auto finish = [this, &failure](auto& dataset) {
        try {
            impl_->guard("close");
            for (const Refusal& r : dataset.finish()) impl_->log.error("'" + impl_->filepath + "': " + r.message);
        } catch (const Stopped&) {
        } catch (const h5::IoError& e) {
            impl_->file->stop(e);
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        }
    };
    // These are the paths the read back checks; a split dataset contributes each part made so far,
    // numbered from 1 to parts().
    std::vector<std::string> datasets;
    for (auto& [name, d] : impl_->appendables) {
        datasets.push_back(d.path());
        finish(d);
    }
    for (auto& [name, d] : impl_->splits) {
        for (std::size_t n = 1; n <= d.parts(); ++n) datasets.push_back(part_name(name, n));
        finish(d);
    }
    // The WrittenFile calls this itself. Clearing both maps releases the dataset objects before
    // the file handle goes.
    auto close_datasets = [this] {
        // Every dataset is closed even when one fails; the first failure is thrown.
        std::exception_ptr failure;
        auto close_one = [&failure](auto& d) {
            try {
                d.close();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        };
        for (auto& [name, d] : impl_->appendables) close_one(d);
        for (auto& [name, d] : impl_->splits) close_one(d);
        impl_->appendables.clear();
        impl_->splits.clear();
        if (failure) std::rethrow_exception(failure);
    };
    try {
        if (read_back_by) {
            impl_->file->close(datasets, close_datasets, *read_back_by);
        } else {
            impl_->file->close_unread(close_datasets);
        }
    } catch (const h5::Stopped& e) {
        throw Stopped(e.what());
    } catch (const std::exception& e) {
        if (!failure) failure = e.what();
    }
    if (failure) throw Error(*failure);
}

void File::discard() {
    try {
        // This uses close's default deadline, time_point::max, so the read back is not cut short
        // before removal. Stopped is ignored because the file is removed anyway.
        close();
    } catch (const Stopped&) {  // what a file that goes holds tells nothing
    } catch (const std::exception& e) {
        impl_->log.error(e.what());
    }
    // WrittenFile::discard reports a failure as text, and an empty text means success.
    if (std::string failure = impl_->file->discard(); !failure.empty()) impl_->log.error(failure);
}

// A shared_ptr is returned so that the storage node and its routes can share one file object.
std::shared_ptr<File> open(const std::string& filepath) { return std::make_shared<File>(filepath); }

}  // namespace kel::depotline
