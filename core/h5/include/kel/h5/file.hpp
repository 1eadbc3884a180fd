#pragma once
// Files, groups and datasets of the HDF5 layer, on the HDF5 C library.
#include <cstdint>
#include <string>
#include <vector>

#include "kel/h5/handle.hpp"
#include "kel/value.hpp"

namespace kel::h5 {

enum class Mode {
    Create,        // create, failing when the file exists
    Truncate,      // create, replacing an existing file
    ReadOnly,
    ReadWrite,
    OpenOrCreate,  // read and write an existing file, create it when absent; never truncates
    SwmrRead,      // read a file that another process writes in SWMR mode
};

// Library-version bounds of a file opened for writing.
enum class Format {
    Latest,          // the latest file format at both ends
    LibraryDefault,  // the library's default bounds (readable by older readers)
};

// An open HDF5 file, written with the latest library format unless told
// otherwise; closed when it goes.
class File {
public:
    File() = default;
    File(const std::string& path, Mode mode, Format format = Format::Latest);
    File(File&&) = default;
    File& operator=(File&&) = default;

    const std::string& path() const { return path_; }
    hid_t id() const { return handle_.id(); }
    bool is_open() const { return handle_.valid(); }
    // Switches to single-writer/multiple-reader mode (datasets must exist already).
    void start_swmr_write();
    void flush();
    // Idempotent; a failure to close throws.
    void close();

private:
    std::string path_;
    Handle handle_;
};

// The group at `path` ("/entry/user"), made with its missing parents.
Handle require_group(hid_t loc, const std::string& path);
// True when `path` names a link under `loc` (every part of it exists).
bool exists(hid_t loc, const std::string& path);
// True when `path` exists and is a group.
bool is_group(hid_t loc, const std::string& path);

enum class ObjectKind { Group, Dataset, Other };
struct Member {
    std::string name;
    ObjectKind kind;
};
// The direct members of the group at `path`, in name order;
// throws Error when `path` names no group (a dataset, or nothing).
std::vector<Member> members(hid_t loc, const std::string& path);

// Dataset creation. `path` may hold groups, which are made as needed.
// Fixed-size dataset holding the array, its shape as it is (0-d arrays as scalars).
Handle write_array(hid_t loc, const std::string& path, const NdArray& a);
// Scalar datasets.
Handle write_scalar(hid_t loc, const std::string& path, const Value& v);  // int, real, bool, text
// A one-dimensional dataset of variable-length UTF-8 texts.
Handle write_texts(hid_t loc, const std::string& path, const std::vector<std::string>& texts);

// An appendable dataset: first dimension unlimited and growing by one row per
// append, the other dimensions fixed, chunked one row per chunk unless `chunk_rows` is given.
class Appendable {
public:
    Appendable() = default;
    // Creates the dataset with 0 rows of `row_shape` elements of `dtype`.
    static Appendable create(hid_t loc, const std::string& path, const std::string& dtype,
                             const std::vector<std::size_t>& row_shape, std::size_t chunk_rows = 1);
    // Variable-length text rows.
    static Appendable create_text(hid_t loc, const std::string& path);
    // Opens an existing appendable dataset.
    static Appendable open(hid_t loc, const std::string& path);

    // Appends one row (an array of the row shape, or a scalar number/bool/text
    // for rows of shape ()); values are converted to the dataset's type by HDF5.
    void append(const Value& row);
    // Appends several rows held in one array whose first dimension counts the rows.
    void append_rows(const NdArray& rows);
    std::size_t rows() const { return rows_; }
    const std::string& path() const { return path_; }
    hid_t id() const { return dataset_.id(); }
    void flush();
    void close() { dataset_.close(); }

private:
    static Appendable create_typed(hid_t loc, const std::string& path, Handle type,
                                   const std::vector<std::size_t>& row_shape, std::size_t chunk_rows);
    // True when the dataset's chunks are exactly one unfiltered row.
    bool rows_fill_chunks(hid_t dcpl) const;

    std::string path_;
    Handle dataset_;
    Handle type_;
    std::vector<hsize_t> row_dims_;
    std::size_t rows_ = 0;
    bool text_ = false;
    bool row_is_chunk_ = false;  // one row per chunk, no filters: rows go in as whole chunks
};

// Reads a whole dataset: numeric and boolean data as an NdArray (scalars as 0-d
// arrays unless `scalars_as_values`), texts as a text or a list of texts.
Value read(hid_t loc, const std::string& path, bool scalars_as_values = true);
// The shape of a dataset.
std::vector<std::size_t> shape_of(hid_t loc, const std::string& path);

}  // namespace kel::h5
