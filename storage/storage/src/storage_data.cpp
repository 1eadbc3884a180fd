/*
 * StorageData writes a scan's messages into HDF5 files, one for each entry of the snapshot's
 * storage files. The two filepath setters write a directory and file name into entry `file1` and
 * cache them, and `open` reads every entry back from there. `open` creates each file, stores the
 * scan type's start scalars, makes a dataset for each key of `key2dataset` and keeps the stop
 * section. `store` appends one message to every dataset and flushes each open file; `close` writes
 * GUI metadata and stop scalars, then closes every file. `set_scan_type` must come before `open`,
 * and `open`, `store` and `close` return at once when `enable` is false.
 */
#include <filesystem>

#include "console.hpp"
#include "kel/fabric/dropped_messages.hpp"
#include "kel/logging.hpp"
#include "kel/maptools.hpp"
#include "kel/pathtools.hpp"
#include "kel/settings/switches.hpp"
#include "kel/storage/functions.hpp"
#include "kel/storage/storage.hpp"

namespace kel {

using storage_detail::say;
using storage_detail::text_of;

namespace {

// The storage file entry `file1` of the snapshot's files.
Map& first_entry(StorageParser& snapshot) { return snapshot.files.as_map().at("file1").as_map(); }

// Replaces the dataset of a key already present, or appends a new pair. Either way each key
// appears once and keeps the place it was first given, found by a linear search.
void set_dataset(DatasetMap& map, const std::string& key, std::shared_ptr<H5Dataset> dataset) {
    for (auto& [k, d] : map) {
        if (k == key) {
            d = std::move(dataset);
            return;
        }
    }
    map.emplace_back(key, std::move(dataset));
}

}  // namespace

// Delegates to the snapshot constructor with an empty parser.
StorageData::StorageData() : StorageData(StorageParser()) {}

StorageData::StorageData(StorageParser snapshot) : Storage(std::move(snapshot)) {}

void StorageData::set_scan_type(const Value& scan_type_value) { scan_type = scan_type_value; }

// A null directory changes nothing. A missing directory is created with all its parents. The path
// is also written into entry `file1`, which `open` reads it from, so the snapshot must have that
// entry or `at` throws.
void StorageData::set_filepath_store_dir(const Value& dir) {
    if (dir.is_null()) return;
    const std::string& path = dir.as_text();
    if (!std::filesystem::exists(path)) std::filesystem::create_directories(path);
    first_entry(storageParser).set("directorypath", dir);
    filepath_dir = path;
}

// A null name changes nothing; otherwise `open` takes the name from entry `file1`.
void StorageData::set_filepath_store_filename(const Value& filename) {
    if (filename.is_null()) return;
    const std::string& name = filename.as_text();
    first_entry(storageParser).set("filename", filename);
    filepath_filename = name;
}

void StorageData::open(const Map& message) {
    if (equals_false(enable)) return;
    for (const auto& [file_key, entry_value] : storageParser.files.as_map()) {
        const Map& entry = entry_value.as_map();
        // These cached values are overwritten for each entry, so after the loop they hold the last
        // entry's.
        filepath_filename = entry.at("filename").as_text();
        filepath_dir = entry.at("directorypath").as_text();
        const Value& time_suffix = entry.at("time_suffix");
        // For example, directory "/data" and filename "a.h5" give "/data/a.h5". A true
        // `time_suffix` passes that path through `filepath_addtime` before the file is made.
        std::string path = *filepath_dir + "/" + *filepath_filename;
        if (equals_true(time_suffix)) path = filepath_addtime(path);
        // The file joins `fs` before its section is checked, so an entry skipped below still has
        // its file closed by `close`.
        fs.push_back(std::make_unique<H5File>(path, "w"));
        H5File& file = *fs.back();
        try {
            // The file may be written under a path other than the one asked for; the warning names
            // both.
            if (file.path() != path) {
                const std::string line = "warning: " + path + " exists already and is not overwritten; writing " + file.path();
                say(line);
                logging::getLogger("storage").warning(line);
            }

            // A scan type that is not text yields null params, so the entry is skipped with a
            // warning and gets no datasets.
            scan_type_params = scan_type.is_text() ? entry.get(scan_type.as_text()) : Value();
            if (scan_type_params.is_null()) {
                say("warning: don't have " + text_of(scan_type) + " scan type in kel_settings.yaml");
                continue;
            }
            // Throws when the section is not a map. At the start lookup the generic catch swallows
            // this and prints "no start field". At the `key2dataset` and stop lookups it escapes
            // `open`, because the outer try catches only `h5::Stopped`.
            const auto section_of = [&]() -> const Map& {
                if (!scan_type_params.is_map()) {
                    throw TypeError("scan type section '" + text_of(scan_type) + "' of storage file entry '" + file_key +
                                    "' is not a record");
                }
                return scan_type_params.as_map();
            };
            try {
                const Value& start = section_of().get("start");
                if (!start.is_null()) store_params_scalar(file, start, message);
            } catch (const std::exception&) {
                say(text_of(scan_type) + " type: no start field in kel.conf");
            }
            const Value& datasets = section_of().get("key2dataset");
            if (datasets.is_null()) {
                say(text_of(scan_type) + " type: no key2dataset field in kel.conf");
            } else {
                for (const auto& [key, description] : datasets.as_map()) {
                    const std::string& name = description.at("datasetname").as_text();
                    // `key2dataset` gathers datasets from every entry, so a dataset name met twice
                    // throws and ends `open`, leaving later entries unopened.
                    if (dsetHadCreated(name, key2dataset)) {
                        const std::string line = "!!! see kel_settings file, dataset: " + name + " has been created";
                        say(line);
                        throw DatasetExistsError(line);
                    }
                    // Keyed by the message key: the same key in a later entry replaces the earlier
                    // dataset.
                    set_dataset(key2dataset, key, file.create_dataset(description));
                }
            }
            // Each entry that reaches this line overwrites the stop section, so the last one's is
            // the one `close` uses.
            key2dataset_stop = section_of().get("stop");
            // What the start made is on the disk before the first row: a
            // write refused later leaves a file that reads back.
            file.flush();
        } catch (const h5::Stopped& e) {  // a write the system refused: the start fails naming the file
            // Rethrown with the file's path in front of the reason.
            throw h5::Stopped("'" + file.path() + "': " + e.what());
        }
    }
}

void StorageData::store(const Map& message) {
    if (equals_false(enable)) return;
    // A failure on one key is reported and the loop goes on with the next key.
    for (const auto& [key, dataset] : key2dataset) {
        try {
            const Value& value = dict_finditem(message, key);
            dataset->append(appended_entry(value));
        } catch (const h5::Stopped&) {
            // its file takes no more: told once per file below
        } catch (const h5::RowRefused& e) {
            // The error carries the refused row, so the log names the scan, the key and the frame.
            logging::getLogger("storage").error("scan " + text_of(dict_finditem(message, "scan_id")) + ", key '" + key +
                                                "', frame " + std::to_string(e.row) + ": " + e.what());
            say(e.what());
            say("check whether kel.conf/storage dataset name: " + key + " in detector's doc?");
        } catch (const std::exception& e) {
            say(e.what());
            say("check whether kel.conf/storage dataset name: " + key + " in detector's doc?");
        }
    }
    for (auto& f : fs) {
        if (!f->is_open()) continue;  // a file of an earlier open of this object
        try {
            // A file that has already stopped is not flushed again; only the notice below is
            // given.
            if (!f->stopped()) f->flush();
        } catch (const h5::Stopped&) {
        } catch (const std::exception& e) {
            say(e.what());
        }
        // Checked after the flush, because the flush itself can stop the file.
        if (f->stopped()) note_unwritten(*f, message);
    }
    ++collects_;
}

// Every unwritten collect is counted for its path before `drop_reported` decides whether this
// count is reported. A reported line gives the running total, e.g. "3 collects".
void StorageData::note_unwritten(const H5File& f, const Map& message) {
    const std::uint64_t n = ++unwritten_[f.path()];
    if (!drop_reported(n)) return;
    const std::string line = "scan " + text_of(dict_finditem(message, "scan_id")) + ", collect " +
                             std::to_string(collects_) + ": '" + f.path() + "' not written: " + f.stop_reason() + "; " +
                             std::to_string(n) + (n == 1 ? " collect" : " collects") +
                             " of this scan not written to it so far";
    logging::getLogger("storage").error(line);
    say(line);
}

// Steps run in order: postprocess, GUI metadata, stop scalars, then the closes. A failure in
// either write step is reported without stopping the steps after it.
void StorageData::close(const Map& message) {
    if (equals_false(enable)) return;
    postprocess();
    try {
        if (!metadata_gui.is_null()) {
            // A non-map metadata value throws to the catch below, so neither proposal nor sample
            // information is written.
            if (!metadata_gui.is_map()) throw TypeError(std::string("GUI metadata must be a record, not a ") + metadata_gui.kind_name());
            // A file that stopped taking writes takes nothing more of the scan.
            const Value& proposal = metadata_gui.get("proposal_information");
            if (!proposal.is_null())
                for (auto& f : fs)
                    if (!f->stopped()) f->create_dataset_map("/entry/user", proposal.as_map());
            const Value& sample = metadata_gui.get("sample_information");
            if (!sample.is_null())
                for (auto& f : fs)
                    if (!f->stopped()) f->create_dataset_map("/entry/sample", sample.as_map());
        }
    } catch (const std::exception& e) {
        say(e.what());
        say("store metadata_gui error");
    }
    try {
        // A single try wraps the loop, so one file's failure skips the stop scalars of every file
        // after it.
        if (!key2dataset_stop.is_null())
            for (auto& f : fs)
                if (!f->stopped()) store_params_scalar(*f, key2dataset_stop, message);
    } catch (const std::exception& e) {
        say(e.what());
        say("store detector stop info error");
    }
    // Every file is closed, also after one fails; every failure is reported.
    close_failures.clear();
    for (auto& f : fs) {
        try {
            f->close();
        } catch (const std::exception& e) {
            close_failures.emplace_back(e.what());
        }
    }
    if (!close_failures.empty()) {
        for (const std::string& failure : close_failures) {
            logging::getLogger("storage").error(failure);
            say(failure);
        }
        say("close file error");
    }
}

// Each file's `discard` returns failure text; an empty string means it went through, and only
// failures are printed.
void StorageData::discard() {
    for (auto& f : fs) {
        if (std::string failure = f->discard(); !failure.empty()) say(failure);
    }
}

}  // namespace kel
