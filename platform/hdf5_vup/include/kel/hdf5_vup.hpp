#pragma once
// The HDF5 writer of the storage engine: H5File, one open file, and
// H5Dataset, one appendable dataset of it.
//
// A file is a kel::h5::WrittenFile: it stops taking writes at the first write
// the system refuses (a full disk) and when it is removed, moved, replaced or
// cut under the writer; every later write, append and flush throws
// kel::h5::Stopped, and its close seals it (it needs nothing of the disk and
// releases every handle) and throws kel::h5::Stopped saying what the file
// holds: the rows of the flushed stores before, or that they are lost. A
// file that does not read back whole after its close (cut and written past
// again between two looks) throws kel::h5::Stopped there too.
#include <memory>
#include <string>
#include <vector>

#include "kel/h5/file.hpp"
#include "kel/h5/written_file.hpp"
#include "kel/value.hpp"

namespace kel {

// An appendable dataset made by H5File::create_dataset: the first axis grows
// by one entry per append, the other axes are fixed by the description.
class H5Dataset {
public:
    H5Dataset(std::shared_ptr<h5::WrittenFile> file, const Value& description);
    H5Dataset(const H5Dataset&) = delete;
    H5Dataset& operator=(const H5Dataset&) = delete;

    const std::string& datasetname() const { return datasetname_; }
    // Stores `entry` as the next entry along the first axis: an array of the
    // entry shape, or of a count axis of 1 and the entry shape ((1,) for one
    // number), or a one-element list holding a text for a text dataset. An
    // array of a count axis n > 1 and the entry shape is n entries (a batch of
    // frames); a refused one among them gets its fill row, the others are stored. The
    // entry is stored exactly or not at all: a shape that differs, numbers
    // that would change on the way to the dataset's type (a fraction, the
    // range, the sign, a float into integers), an absent value or a value of
    // another kind get a fill row (see kel::h5::Appendable for the fill
    // values) and throw kel::h5::RowRefused, so the rows of all datasets stay
    // aligned. Failures of HDF5 throw kel::h5::Error; a file that takes no
    // more writes throws kel::h5::Stopped.
    void append(const Value& entry);
    // Entries appended so far.
    std::size_t size() const { return appendable_.rows(); }
    // The whole current content, in append order (an array; texts as a list).
    Value read() const;
    bool is_open() const { return appendable_.id() >= 0; }
    void close() { appendable_.close(); }

private:
    // append, in a file that takes writes.
    void store(const Value& entry);

    std::shared_ptr<h5::WrittenFile> file_;
    std::string datasetname_;
    std::vector<std::size_t> entry_shape_;
    h5::Appendable appendable_;
};

class H5File {
public:
    // Mode "w": creates the file. An existing file is never overwritten: the
    // file then takes the first free name of name_1.ext, name_2.ext, ...,
    // which path() gives. A create that fails (a full disk) leaves no file.
    H5File(const std::string& path, const std::string& mode = "w");
    // Closes the file when still open, without reading it back (nobody is
    // told it is whole); a failure is not told (close first to hear it).
    ~H5File();
    H5File(const H5File&) = delete;
    H5File& operator=(const H5File&) = delete;

    // The path of the file really written.
    const std::string& path() const { return file_->path(); }
    hid_t id() const { return file_->id(); }
    bool is_open() const { return file_->is_open(); }
    // Whether the file takes no more writes, and why.
    bool stopped() const { return file_->stopped(); }
    const std::string& stop_reason() const { return file_->stop_reason(); }

    // An appendable dataset from a description {datasetname, shape, dtype}:
    // `shape`'s first element is the entry count (the axis grows as needed),
    // the rest is the shape of one entry; `dtype` is a dtype text ("<u2"), a
    // numpy type name ("uint16", "float64", "bool") or "str" for UTF-8 texts.
    // Further entries of the description are ignored.
    std::shared_ptr<H5Dataset> create_dataset(const Value& description);
    // One fixed dataset holding `data` (the value table of kel::h5::write_value);
    // a text holding a NUL character or not valid UTF-8 is refused: the
    // dataset holds the empty text and kel::h5::Error is thrown.
    void create_dataset_scalar(const std::string& datasetname, const Value& data);
    // The record's entries under `group` (made when absent): nested records as
    // subgroups, other values by the value table. An entry that fails (a taken
    // path, a text refused with the fill value) does not stop the others; the
    // first failure is thrown after the last entry. A file that stops taking
    // writes stops the record at once.
    void create_dataset_map(const std::string& group, const Map& record);
    // One fixed dataset holding the whole array, with its shape and type.
    void create_dataset_numpy(const std::string& path, const NdArray& array);

    // The datasets made by create_dataset, in the order they were made.
    const std::vector<std::shared_ptr<H5Dataset>>& dsets() const { return datasets_; }
    // The dataset create_dataset made at `path`; throws kel::KeyError when none.
    H5Dataset& dset(const std::string& path) const;

    // Writes what the file holds so far to the disk, so that the entries
    // appended so far stay readable whatever follows; the appends since the
    // last flush count as one store kept.
    void flush();
    // Closes the datasets, then the file (a stopped file sealed first); a
    // second call does nothing. Throws kel::h5::Stopped for a file that
    // stopped taking writes, with what it holds.
    void close();
    // Closes the file and removes it: for a scan whose start failed. Returns
    // what failed on the way (empty when nothing).
    std::string discard();

private:
    // Closes every dataset, also when one fails to; the first failure is thrown.
    void close_datasets();

    std::shared_ptr<h5::WrittenFile> file_;
    std::vector<std::shared_ptr<H5Dataset>> datasets_;
};

}  // namespace kel
