#pragma once
// The storage node's HDF5 file writer (module depotline.hdf5): one File per
// scan file, opened at the scan start, filled from routed records, closed at
// the stop.
//
// Layout choices of this writer:
// - A record written with create_dataset_map becomes one dataset per entry,
//   the key being the dataset's path; a nested record becomes a group holding
//   its entries; numbers, booleans, texts, arrays, rectangular numeric lists and
//   lists of texts become datasets of their kind, other lists their JSON text,
//   byte strings "|u1" arrays. Null entries are skipped.
// - An appendable dataset grows by one entry along its first axis per append.
//   Its description may give `dtype` (a dtype text or a name like "uint16";
//   "str" for texts) and `shape` (the shape of ONE entry); what is not given is
//   taken from the first value received. A record appended to a dataset
//   without `dtype` that has no rows yet grows one appendable dataset per
//   member below it; a record appended to any other dataset is refused.
// - A value is stored exactly or not at all. A row whose shape is not the
//   dataset's row shape, or whose numbers would change on the way to the
//   dataset's type (a fraction, the range, the sign, a float into integers, a
//   number into booleans, texts and numbers, a text holding a NUL character,
//   where HDF5 texts end, or bytes that are not valid UTF-8), is refused: the row gets the
//   dataset's fill value, so the rows of all datasets stay aligned, and the
//   refusal is returned to the caller, which logs it. Fill values (also stored
//   as the datasets' HDF5 fill value): NaN for floats, the smallest value for
//   signed integers, the largest for unsigned integers, FALSE for booleans, the
//   empty text for texts.
// - Hold defaults (values that stand in for a key missing from a message,
//   named in `held`) never give a dataset its type: they wait for the first
//   value received and are then stored as it fixes, or as their own type when
//   the scan sends none.
// - A split dataset [datasetname, splitSize] is written in parts of at most
//   splitSize entries each, named datasetname + "_000001", "_000002", ...; a
//   part is made when its first entry arrives, and chunked no deeper than
//   splitSize entries, so it takes no more disk than it holds.
// - Names that no description declared are logged at ERROR (logger
//   "depotline") and skipped; the other entries of the same record are still
//   written. Malformed descriptions, a file that cannot be created, and calls
//   on a closed file throw Error.
// - The file is a kel::h5::WrittenFile: it stops taking writes at the first
//   write the system refuses (a full disk: the reason, "No space left on
//   device", is in the message), and when it is no longer the file at its
//   path or has lost what the HDF5 library wrote there (removed, moved,
//   replaced, cut) under the writer; the library's own shrinking of the file
//   is no cut. That write and every later one throw Stopped. Flushed appends
//   stay readable where HDF5 allows: closing such a file writes nothing more
//   to it (it is sealed), releases every handle, and throws Stopped saying
//   what the file holds. A file that does not read back whole after its
//   close (cut and written past again between two looks) throws Stopped
//   there too. A create that fails (a full disk) leaves no file.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel::depotline {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file takes no more writes: a write failed for a reason of the system
// (a full disk), or the file was removed, moved, replaced or cut under the
// writer. what() says why.
struct Stopped : Error {
    using Error::Error;
};

// A value that its dataset did not take; the row holds the fill value instead.
struct Refusal {
    std::string dataset;  // the dataset's path (a split dataset's part, a record member's dataset)
    std::size_t row;      // the row that holds the fill value
    std::string message;  // the dataset, its type, the value and why it was refused
    std::string name{};   // the name the value came under (a key of the appended record)
};

class File {
public:
    using Clock = std::chrono::steady_clock;

    // Creates a new HDF5 file at `filepath`, with its missing folders. An
    // existing file is never overwritten: the file then takes the first free
    // name of name_1.ext, name_2.ext, ..., which filepath() gives.
    explicit File(const std::string& filepath);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The path of the file really written.
    const std::string& filepath() const;
    bool is_open() const;

    // One dataset (or group) per entry of `record`; null writes nothing.
    void create_dataset_map(const Value& record);
    // Declares appendable datasets from a list of dataset description records.
    void create_dataset_append(const Value& descriptions);
    // Declares split datasets from a list of [datasetname, splitSize] pairs.
    void create_dataset_append_split(const Value& pairs);
    // Appends each value of `values` (dataset name -> value) to its dataset;
    // `held` names the datasets whose value is a hold default. Returns the
    // values refused (each row holds the fill value instead).
    [[nodiscard]] std::vector<Refusal> dataset_append_map(const Value& values, const std::vector<std::string>& held = {});
    // Appends each value to its split dataset, as dataset_append_map does.
    // CTType and identify are taken as the node hands them on; this writer
    // does not store them.
    [[nodiscard]] std::vector<Refusal> dataset_append_split_map(const Value& values, const Value& CTType = Value(),
                                                                const Value& identify = Value(),
                                                                const std::vector<std::string>& held = {});
    // Writes what the file holds so far to the disk (its metadata and the
    // rows still cached), so that those rows stay readable whatever follows;
    // the storage node flushes after every collect.
    void flush();
    // Whether the file takes no more writes (see Stopped).
    bool stopped() const;
    // Writes everything out (hold defaults still waiting for a type, too) and
    // closes the file. Closing a closed file does nothing. The writer works
    // synchronously, so `block` changes nothing. Refusals of the waiting rows
    // are logged at ERROR. A file that stopped taking writes is closed all
    // the same, and Stopped then says why, with what the file holds: the rows
    // of the flushed appends before, in a readable file, or that it is
    // unreadable or lost. The file is read back after its close (a pass over
    // every object in it); a read back still going at `read_back_by` gives
    // up, and Error says the file is not known to be whole.
    void close(bool block = true, const Value& CTType = Value(), const Value& identify = Value(),
               Clock::time_point read_back_by = Clock::time_point::max());
    // Closes the file as close does, without reading it back: for a scan
    // that gets no answer (given up at the node's end or by a newer start).
    // The object goes the same way.
    void close_unread();
    // What close_unread is expected to take now (kel::h5::WrittenFile::close_cost).
    Clock::duration close_cost() const;
    // Closes the file and removes it: for a scan whose start failed, which
    // leaves no file behind. Failures to close or remove are logged.
    void discard();

private:
    // close and close_unread: the file read back until `read_back_by`, or not at all.
    void close_file(std::optional<Clock::time_point> read_back_by);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The writer's `open`: a new file object for `filepath` (or the next free name).
std::shared_ptr<File> open(const std::string& filepath);

}  // namespace kel::depotline
