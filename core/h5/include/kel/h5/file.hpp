#pragma once
// Files, groups and datasets of the HDF5 layer, on the HDF5 C library.
#include <cstdint>
#include <optional>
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
    CreateNextFree,  // create; when the path is taken, the first free one of name_1.ext,
                     // name_2.ext, ... (path() tells which); never overwrites. A create
                     // that fails for another reason than a taken name (a full disk)
                     // removes what it made and fails at once, naming the name tried.
    SwmrRead,      // read a file that another process writes in SWMR mode (no file lock taken)
};

// Library-version bounds of a file opened for writing.
enum class Format {
    Latest,          // the latest file format at both ends
    LibraryDefault,  // the library's default bounds (readable by older readers)
};

// How the writes of a file opened for writing reach the disk.
enum class Writes {
    AsTheLibraryMakesThem,
    // Ordered so that a write the system refuses leaves the file as its last
    // flush left it, readable (see ordered_writes.hpp).
    Ordered,
};

// An open HDF5 file, written with the latest library format unless told
// otherwise; closed when it goes (close first to hear of a failure).
class File {
public:
    File() = default;
    File(const std::string& path, Mode mode, Format format = Format::Latest,
         Writes writes = Writes::AsTheLibraryMakesThem);
    File(File&&) = default;
    File& operator=(File&& other) noexcept;
    ~File();

    const std::string& path() const { return path_; }
    hid_t id() const { return handle_.id(); }
    bool is_open() const { return handle_.valid(); }
    // Switches to single-writer/multiple-reader mode (datasets must exist already).
    void start_swmr_write();
    void flush();
    // Closes the file; idempotent. A failure to close throws (IoError when
    // the system refused a write: the file lacks what the close writes).
    // However the close fails, the library holds nothing of the file
    // afterwards (see file.cpp), so a failed close costs nothing later.
    void close();
    // The descriptor the file is written through (files opened for writing
    // use HDF5's default POSIX driver, or the ordered writes' driver).
    int descriptor() const;
    // From now on, what HDF5 writes to the file goes nowhere: it stays in
    // memory (Writes::Ordered), or the descriptor is pointed at a file in
    // memory. For a file that can take no more (its disk is full, it was
    // removed or cut under the writer): closing it then needs nothing of the
    // disk, so the close releases every handle, and the file keeps what was
    // written up to the seal.
    void seal();

private:
    // Creates the first free one of `path`, name_1.ext, ... (in path_).
    hid_t create_next_free(const std::string& path, hid_t fapl);

    std::string path_;
    Handle handle_;
    Handle keeper_;  // a dataset of a sealed file, which close() holds open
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

// Dataset creation. `path` may hold groups, which are made as needed. The
// dataset is closed before the call returns: the library keeps a small
// value in its buffer until then, so a close the system refuses is the
// write's failure (IoError), never lost.
// Fixed-size dataset holding the array, its shape as it is (0-d arrays as scalars).
void write_array(hid_t loc, const std::string& path, const NdArray& a);
// HDF5 texts end at a NUL character, so a text holding one is refused, never
// cut; so is a text that is not valid UTF-8 (the datasets hold UTF-8 texts):
// its place holds the fill value (the empty text), the dataset is made all
// the same, and Error is thrown naming the dataset, the text and why.
// A dataset or group path that is not valid UTF-8 is refused with Error.
// Scalar datasets.
void write_scalar(hid_t loc, const std::string& path, const Value& v);  // int, uint64 wide int, real, bool, text
// A one-dimensional dataset of variable-length UTF-8 texts.
void write_texts(hid_t loc, const std::string& path, const std::vector<std::string>& texts);

// A row that an appendable dataset does not take as it is: its shape is not
// the rows' shape, a number would change on the way to the dataset's element
// type (a fraction, the range, the sign, a float into integers, a number into
// booleans), texts and numbers meet, or a text holds a NUL character or is
// not valid UTF-8. The dataset has got a fill row in its place, so its rows
// stay aligned with the rows of the other datasets.
struct RowRefused : Error {
    RowRefused(const std::string& dataset, std::string dataset_type, std::size_t row, std::string value, const std::string& why);
    std::string dataset_type;  // "<u2 (4, 5)": element type and row shape
    std::size_t row;           // the row that holds the fill value
    std::string value;         // the refused value, shortly
};

// An appendable dataset: first dimension unlimited and growing by one row per
// append, the other dimensions fixed, chunked one row per chunk unless
// `chunk_rows` is given (0: rows of about 1 MiB per chunk, 64 rows of texts).
// A dataset that will hold at most `max_rows` rows (0: no bound) is never
// chunked deeper than that, so its chunks take no more disk than its rows.
//
// A row is stored exactly or not at all (RowRefused, and a fill row instead).
// The fill values, which the datasets made here also carry as their HDF5 fill
// value (so any reader can tell them): NaN for floats, the smallest value for
// signed integers (-128 for i1, -2^63 for i8), the largest value for unsigned
// integers (255 for u1, 65535 for u2), FALSE for booleans, the empty text for texts.
class Appendable {
public:
    Appendable() = default;
    // Creates the dataset with 0 rows of `row_shape` elements of `dtype`.
    static Appendable create(hid_t loc, const std::string& path, const std::string& dtype,
                             const std::vector<std::size_t>& row_shape, std::size_t chunk_rows = 1,
                             std::size_t max_rows = 0);
    // Variable-length text rows.
    static Appendable create_text(hid_t loc, const std::string& path, std::size_t max_rows = 0);
    // Opens an existing appendable dataset.
    static Appendable open(hid_t loc, const std::string& path);

    // Appends one row: an array of exactly the row shape, or a number, boolean
    // or text for rows of shape (). Numbers are converted to the dataset's
    // type only when every element keeps its value; booleans go into numbers,
    // numbers never into booleans. A row that does not fit throws RowRefused
    // after appending a fill row; other failures (HDF5) throw Error.
    void append(const Value& row);
    // Appends one row holding the fill value.
    void append_fill();
    // Appends several rows held in one array whose first dimension counts the
    // rows, each as append does; the first RowRefused is thrown after the last row.
    void append_rows(const NdArray& rows);
    std::size_t rows() const { return rows_; }
    const std::string& path() const { return path_; }
    // "<u2 (4, 5)", "str ()": element type and row shape, as log lines show them.
    std::string type_text() const;
    hid_t id() const { return dataset_.id(); }
    void flush();
    void close() { dataset_.close(); }

private:
    static Appendable create_typed(hid_t loc, const std::string& path, Handle type,
                                   const std::vector<std::size_t>& row_shape, std::size_t chunk_rows,
                                   std::size_t max_rows);
    // True when the dataset's chunks are exactly one unfiltered row.
    bool rows_fill_chunks(hid_t dcpl) const;
    // Grows the dataset by one row; the selection of that row in the file.
    Handle grow();
    // Why `row` cannot be stored exactly, or nothing; `array` gets the row as an array of the row shape.
    std::optional<std::string> misfit(const Value& row, NdArray& array) const;

    std::string path_;
    Handle dataset_;
    Handle type_;
    std::string dtype_;  // the dtype text of type_, empty for texts
    std::vector<hsize_t> row_dims_;
    std::size_t rows_ = 0;
    bool text_ = false;
    bool row_is_chunk_ = false;  // one row per chunk, no filters: rows go in as whole chunks
};

// "(4, 5)", "(6,)", "()".
std::string shape_text(const std::vector<std::size_t>& shape);
// A value as refusal messages show it: arrays by type and shape, other values cut short.
std::string short_text(const Value& v);

// Reads a whole dataset: numeric and boolean data as an NdArray (scalars as 0-d
// arrays unless `scalars_as_values`), texts as a text or a list of texts.
Value read(hid_t loc, const std::string& path, bool scalars_as_values = true);
// The shape of a dataset.
std::vector<std::size_t> shape_of(hid_t loc, const std::string& path);

}  // namespace kel::h5
