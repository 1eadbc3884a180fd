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
//   taken from the first value appended. A record appended to a dataset grows
//   one appendable dataset per member below it.
// - A split dataset [datasetname, splitSize] is written in parts of at most
//   splitSize entries each, named datasetname + "_000001", "_000002", ...; a
//   part is made when its first entry arrives.
// - Values that do not fit their dataset, and names that no description
//   declared, are logged at ERROR (logger "depotline") and skipped; the other
//   entries of the same record are still written. Malformed descriptions, a file
//   that cannot be created, and calls on a closed file throw Error.
#include <memory>
#include <stdexcept>
#include <string>

#include "kel/value.hpp"

namespace kel::depotline {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class File {
public:
    // Creates a new HDF5 file at `filepath`, with its missing folders; an
    // existing file is never overwritten (Error).
    explicit File(const std::string& filepath);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& filepath() const;
    bool is_open() const;

    // One dataset (or group) per entry of `record`; null writes nothing.
    void create_dataset_map(const Value& record);
    // Declares appendable datasets from a list of dataset description records.
    void create_dataset_append(const Value& descriptions);
    // Declares split datasets from a list of [datasetname, splitSize] pairs.
    void create_dataset_append_split(const Value& pairs);
    // Appends each value of `values` (dataset name -> value) to its dataset.
    void dataset_append_map(const Value& values);
    // Appends each value to its split dataset. CTType and identify are taken
    // as the node hands them on; this writer does not store them.
    void dataset_append_split_map(const Value& values, const Value& CTType = Value(), const Value& identify = Value());
    // Writes everything out and closes the file. Closing a closed file does
    // nothing. The writer works synchronously, so `block` changes nothing.
    void close(bool block = true, const Value& CTType = Value(), const Value& identify = Value());

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The writer's `open`: a new file object for `filepath`.
std::shared_ptr<File> open(const std::string& filepath);

}  // namespace kel::depotline
