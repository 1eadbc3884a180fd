#pragma once
// The storage objects: Storage (does nothing but hold the configuration and
// run the post-processing plug-in) and StorageData, which writes one scan into
// one HDF5 file per configured storage file entry.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kel/hdf5_vup.hpp"
#include "kel/settings/snapshots.hpp"
#include "kel/value.hpp"

namespace kel {

// A scan-type section names a dataset that this storage object made already.
struct DatasetExistsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Message key -> appendable dataset, in the order the keys were first stored.
using DatasetMap = std::vector<std::pair<std::string, std::shared_ptr<H5Dataset>>>;

class Storage {
public:
    // Reads the object's own snapshot of the configuration section `storage`.
    Storage();
    explicit Storage(StorageParser snapshot);
    virtual ~Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // setCount of the object's own snapshot.
    void set_count(const Value& count);
    // The scan operations; here they do nothing.
    virtual void open(const Map& message = {});
    virtual void store(const Map& message = {});
    virtual void close(const Map& message = {});
    // Loads the configured post-processing plug-in afresh and calls its entries
    // with the first file of `fs`; every failure is printed, none is thrown.
    void postprocess();

    StorageParser storageParser;  // edited in memory only
    Value enable;                 // storage.enable; only false or 0 disables
    Value postprocess_codepath;   // text, or null
    std::vector<std::unique_ptr<H5File>> fs;  // every file `open` created, in order
    DatasetMap key2dataset;       // the appendable datasets `open` created
    Value key2dataset_stop;       // the stop section `close` writes, or null
};

// "store data according kel.conf"
class StorageData : public Storage {
public:
    StorageData();
    explicit StorageData(StorageParser snapshot);

    void set_scan_type(const Value& scan_type);
    // Creates the folder when nothing exists there; folder of file entry `file1`.
    // A null value changes nothing.
    void set_filepath_store_dir(const Value& filepath_dir);
    // File name of file entry `file1`. A null value changes nothing.
    void set_filepath_store_filename(const Value& filepath_filename);

    // Creates one file per storage file entry, writes the start values the
    // message holds, creates the appendable datasets of the scan type and
    // flushes the file (a write the system refuses fails the start, naming
    // the file).
    // Failures of the configuration or of creating files and datasets reach the
    // caller (DatasetExistsError for a dataset made already); the files created
    // so far stay open in `fs`.
    void open(const Map& message = {}) override;
    // Appends the message's value of every configured key, then flushes every
    // file, so that the rows so far stay readable whatever follows; failures
    // are printed. A file that stopped taking writes (a full disk, a file
    // removed or cut under the writer) takes nothing more of the scan: each
    // collect it did not take is logged at ERROR (logger "storage") with the
    // reason, counted per file (the 1st, 10th and 100th, then every 1000th).
    void store(const Map& message = {}) override;
    // Post-processing, GUI metadata, stop values (neither into a file that
    // stopped taking writes), then every file closed; failures are printed,
    // and what went wrong with the files is kept in `close_failures`.
    void close(const Map& message = {}) override;
    // Closes every file of `fs` and removes it: for a scan whose start
    // failed, which leaves no file behind. Failures are printed.
    void discard();

    Value scan_type;                              // text, or null
    Value metadata_gui;                           // record, or null
    std::optional<std::string> filepath_dir;      // folder of the last file entry opened
    std::optional<std::string> filepath_filename; // its file name, without time suffix
    Value scan_type_params;                       // the section `open` used last, or null
    // What the last close found wrong with the scan's files: each file that
    // stopped taking writes (what it holds) or failed to close. Empty when
    // every file was written whole: the scan is stored only then.
    std::vector<std::string> close_failures;

private:
    // One more collect that file `f` did not take, logged when its count is one to report.
    void note_unwritten(const H5File& f, const Map& message);

    std::size_t collects_ = 0;                      // collects stored so far
    std::map<std::string, std::uint64_t> unwritten_;  // collects not written, per file path
};

}  // namespace kel
