#pragma once
// Plain functions of the storage engine.
#include <memory>
#include <string>

#include "kel/hdf5_vup.hpp"
#include "kel/storage/storage.hpp"

namespace kel {

// Writes, for each message key of `key2datasets` (key -> {datasetname}) that
// the message holds at any depth, its value as a fixed dataset of `fobj`. A key
// not found, or a value that cannot be written, is printed and passed over.
// Throws kel::TypeError when `key2datasets` is not a record.
void store_params_scalar(H5File& fobj, const Value& key2datasets, const Map& message);

// The first dataset of `key2datasets` whose name is `datasetname`, or null.
std::shared_ptr<H5Dataset> dsetHadCreated(const std::string& datasetname, const DatasetMap& key2datasets);

// {datasetname, shape, dtype}; throws kel::TypeError when `shape` has no length.
Value dataset_process_dict(const Value& datasetname, const Value& shape, const Value& dtype);

// `value` as the entry `store` appends: numbers (integers above the int64
// range as uint64), booleans and lists of them as
// arrays of at least one axis, arrays as they are, a text (or a list of texts)
// as a list of texts, an absent value as a list holding null.
Value appended_array(const Value& value);
// What `store` hands the dataset: appended_array, or the value itself when it
// has no entry form (the dataset refuses it with a fill row).
Value appended_entry(const Value& value);

}  // namespace kel
