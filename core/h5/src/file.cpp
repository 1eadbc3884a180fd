#include "kel/h5/file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "kel/files/fd.hpp"
#include "kel/h5/exact.hpp"
#include "kel/h5/types.hpp"
#include "kel/utf8.hpp"
#include "ordered_writes.hpp"

namespace kel::h5 {

namespace {

std::vector<hsize_t> dims_of(const std::vector<std::size_t>& shape) { return {shape.begin(), shape.end()}; }

// Splits "/a/b/c" into the parent "/a/b" and the name "c".
std::pair<std::string, std::string> split_path(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Dataset and group names are UTF-8 texts too.
void check_path(const std::string& path) {
    if (std::string fault = utf8_fault(path); !fault.empty()) throw Error("path " + short_text(Value(path)) + " refused: " + fault);
}

// The group that will hold `path`, made as needed; every dataset writer
// calls it first, so nothing is made for a path refused.
Handle parent_group(hid_t loc, const std::string& path) {
    check_path(path);
    auto [parent, name] = split_path(path);
    if (name.empty()) throw Error("dataset path '" + path + "' names no dataset");
    return require_group(loc, parent.empty() ? "." : parent);
}

Handle link_create_plist() {
    Handle lcpl(H5Pcreate(H5P_LINK_CREATE), "creating link properties");
    check_status(H5Pset_create_intermediate_group(lcpl, 1), "setting link properties");
    check_status(H5Pset_char_encoding(lcpl, H5T_CSET_UTF8), "setting link properties");
    return lcpl;
}

Handle create_dataset(hid_t loc, const std::string& path, hid_t type, hid_t space, hid_t dcpl = H5P_DEFAULT) {
    if (exists(loc, path)) throw Error("dataset '" + path + "' already exists");
    Handle lcpl = link_create_plist();
    return Handle(H5Dcreate2(loc, path.c_str(), type, space, lcpl, dcpl, H5P_DEFAULT),
                  "creating dataset '" + path + "'");
}

// Row-major copy of a column-major array.
NdArray row_major(const NdArray& a) {
    if (!a.column_major() || a.ndim() < 2) return NdArray(a.dtype(), a.shape(), a.buffer());
    const std::size_t item = a.itemsize(), n = a.count(), nd = a.ndim();
    std::string out(n * item, '\0');
    std::vector<std::size_t> idx(nd, 0), fstride(nd, 1);
    for (std::size_t k = 1; k < nd; ++k) fstride[k] = fstride[k - 1] * a.shape()[k - 1];
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t src = 0;
        for (std::size_t k = 0; k < nd; ++k) src += idx[k] * fstride[k];
        std::memcpy(out.data() + i * item, a.data() + src * item, item);
        for (std::size_t k = nd; k-- > 0;) {  // next row-major index
            if (++idx[k] < a.shape()[k]) break;
            idx[k] = 0;
        }
    }
    return NdArray(a.dtype(), a.shape(), Buffer::adopt(std::move(out)));
}

Handle space_of_shape(const std::vector<std::size_t>& shape) {
    if (shape.empty()) return Handle(H5Screate(H5S_SCALAR), "creating a scalar dataspace");
    auto dims = dims_of(shape);
    return Handle(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), "creating a dataspace");
}

// Why a text cannot be stored as it is, or nothing: HDF5 texts end at a NUL
// character (a text holding one would be cut there), and the datasets hold
// UTF-8 texts.
std::optional<std::string> text_misfit(const std::string& text) {
    if (text.find('\0') != std::string::npos) return std::string("it holds a NUL character, where an HDF5 text would end");
    if (std::string fault = utf8_fault(text); !fault.empty()) return "it is not UTF-8: " + fault;
    return std::nullopt;
}

std::vector<hsize_t> dataspace_dims(hid_t space) {
    int nd = H5Sget_simple_extent_ndims(space);
    if (nd < 0) throw Error("reading a dataspace failed");
    std::vector<hsize_t> dims(static_cast<std::size_t>(nd));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    return dims;
}

}  // namespace

namespace {

// "folder/name_<n>.ext" for "folder/name.ext".
std::string numbered(const std::string& path, std::size_t n) {
    const std::filesystem::path p(path);
    std::filesystem::path name = p.stem();
    name += "_" + std::to_string(n);
    name += p.extension();
    return (p.parent_path() / name).string();
}

// The longest run of taken names looked past before giving up.
constexpr std::size_t kMaxNumbered = 100000;

// Whether anything (a dangling link too) is at `path`.
bool taken(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Why the disk at `path` cannot take a new file's first blocks, or nothing
// when it can; the name is held meanwhile by a file of our own, removed
// after. A name taken by another gives EEXIST's text.
std::optional<std::string> room_refused(const std::string& path) {
    // More than the library's first write of a new file needs.
    constexpr off_t kFirstBlocks = 64 * 1024;
    Fd probe(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (probe.get() < 0) return std::string(std::strerror(errno));
    const int refused = ::posix_fallocate(probe.get(), 0, kFirstBlocks);
    ::unlink(path.c_str());
    if (refused != 0) return std::string(std::strerror(refused));
    return std::nullopt;
}

}  // namespace

hid_t File::create_next_free(const std::string& path, hid_t fapl) {
    // Exclusive creation makes the choice safe against another writer taking
    // the same name: a create refused because the name exists goes on with
    // the next name. A create that fails for any other reason (a full disk)
    // ends the search at once, and what it made is removed. The disk is
    // asked for the file's first blocks before the library creates it, so a
    // full disk fails the create before the library starts it (a create the
    // library fails half-way leaves its buffers behind).
    for (std::size_t n = 0; n <= kMaxNumbered; ++n) {
        path_ = n == 0 ? path : numbered(path, n);
        if (taken(path_)) continue;
        std::optional<std::string> reason = room_refused(path_);
        if (!reason) {
            const hid_t id = H5Fcreate(path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl);
            if (id >= 0) return id;
            reason = system_reason();
            if (*reason != std::strerror(EEXIST)) {  // the library's create made the file, or nothing
                std::error_code ec;
                std::filesystem::remove(path_, ec);
            }
        }
        if (*reason == std::strerror(EEXIST)) continue;  // taken meanwhile by another writer
        const std::string what = "cannot create HDF5 file '" + path_ + "'" +
                                 (n == 0 ? std::string() : " (the first free name for '" + path + "')");
        if (reason->empty()) throw Error(what);
        throw IoError(what, *reason);
    }
    throw Error("cannot create HDF5 file '" + path + "': it and the next " + std::to_string(kMaxNumbered) +
                " numbered names are taken");
}

File::File(const std::string& path, Mode mode, Format format, Writes writes) : path_(path) {
    quiet_errors();
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), "creating file access properties");
    if (mode == Mode::OpenOrCreate) {
        std::error_code ec;
        mode = std::filesystem::exists(path, ec) ? Mode::ReadWrite : Mode::Create;
    }
    if (mode != Mode::ReadOnly && mode != Mode::SwmrRead && format == Format::Latest) {
        check_status(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), "setting the file format");
    }
    // A file closed while some of its objects are open is released with the
    // last of them (close() relies on it).
    check_status(H5Pset_fclose_degree(fapl, H5F_CLOSE_WEAK), "setting the file close degree");
    if (writes == Writes::Ordered && mode != Mode::ReadOnly && mode != Mode::SwmrRead) use_ordered_writes(fapl);
    if (mode == Mode::SwmrRead) {
        // A reader beside a writer takes no lock: a lock taken while the
        // writer creates the file would make that creation fail.
        check_status(H5Pset_file_locking(fapl, false, true), "turning file locking off");
    }
    hid_t id = H5I_INVALID_HID;
    switch (mode) {
    case Mode::Create: id = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl); break;
    case Mode::Truncate: id = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl); break;
    case Mode::ReadOnly: id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl); break;
    case Mode::ReadWrite: id = H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl); break;
    case Mode::OpenOrCreate: break;  // resolved above
    case Mode::SwmrRead: id = H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, fapl); break;
    case Mode::CreateNextFree: id = create_next_free(path, fapl); break;
    }
    const bool creating = mode == Mode::Create || mode == Mode::Truncate || mode == Mode::CreateNextFree;
    handle_ = Handle(id, std::string(creating ? "cannot create HDF5 file '" : "cannot open HDF5 file '") + path_ + "'");
}

void File::start_swmr_write() { check_status(H5Fstart_swmr_write(id()), "cannot start SWMR writing of '" + path_ + "'"); }

void File::flush() { check_status(H5Fflush(id(), H5F_SCOPE_GLOBAL), "cannot flush '" + path_ + "'"); }

namespace {

herr_t stop_at_dataset(hid_t, const char* name, const H5O_info_t* info, void* found) {
    if (info->type != H5O_TYPE_DATASET) return 0;
    *static_cast<std::string*>(found) = name;
    return 1;
}

// The first dataset of the file, opened; no handle when it holds none.
Handle first_dataset(hid_t file) {
    std::string name;
    if (H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, stop_at_dataset, &name, H5O_INFO_BASIC) <= 0) return Handle();
    const hid_t id = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    return id < 0 ? Handle() : Handle(id, "opening dataset '" + name + "'");
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (const std::exception&) {  // told only to a caller that closes
        }
        path_ = std::move(other.path_);
        handle_ = std::move(other.handle_);
        keeper_ = std::move(other.keeper_);
    }
    return *this;
}

File::~File() {
    try {
        close();
    } catch (const std::exception&) {  // told only to a caller that closes
    }
}

void File::close() {
    if (!handle_.valid()) return;
    const std::string what = "cannot close HDF5 file '" + path_ + "'";
    // The library's last writes to a file (its free space given back, the
    // superblock, the metadata held back) come where it releases the file.
    // When one is refused there, HDF5 1.10 frees the file all the same but
    // keeps its identifier, which then names freed memory: the library's own
    // close of what is left open at the process's exit crashes on it (a
    // sealed file too: a file-size limit refuses its writes as well). So the
    // file's identifier is let go while one of its datasets is held open,
    // and the file is released with that dataset's close, which lets go of
    // its identifier whatever happens there.
    Handle keeper = std::move(keeper_);
    unsigned intent = 0;
    if (!keeper.valid() && H5Fget_intent(handle_.id(), &intent) >= 0 && (intent & H5F_ACC_RDWR) != 0) {
        keeper = first_dataset(handle_.id());
    }
    if (!keeper.valid()) {  // read only, or a file without a dataset
        if (H5Fclose(handle_.release()) < 0) fail(what);
        return;
    }
    H5Idec_ref(handle_.release());  // the file stays open while the dataset is
    try {
        keeper.close();
    } catch (const IoError& e) {
        throw IoError(what, e.reason);
    } catch (const Error&) {
        throw Error(what);
    }
}

int File::descriptor() const {
    Handle fapl(H5Fget_access_plist(id()), "reading the access properties of '" + path_ + "'");
    if (H5Pget_driver(fapl) != H5FD_SEC2 && !uses_ordered_writes(fapl)) throw Error("'" + path_ + "' is not written through a file descriptor");
    void* handle = nullptr;
    check_status(H5Fget_vfd_handle(id(), fapl, &handle), "reading the descriptor of '" + path_ + "'");
    return *static_cast<int*>(handle);
}

void File::seal() {
    // The dataset that close() holds open is found while the file reads as
    // it is on the disk.
    if (!keeper_.valid()) keeper_ = first_dataset(id());
    Handle fapl(H5Fget_access_plist(id()), "reading the access properties of '" + path_ + "'");
    void* handle = nullptr;
    check_status(H5Fget_vfd_handle(id(), fapl, &handle), "reading the driver handle of '" + path_ + "'");
    if (uses_ordered_writes(fapl)) {
        stop_writing(handle);
        return;
    }
    // The driver keeps the descriptor's number: the number is made to name a
    // file in memory, and the file on disk is left as it is.
    const int fd = descriptor();
    Fd sink(::memfd_create("kel-sealed-hdf5", MFD_CLOEXEC));
    if (sink.get() < 0 || ::dup2(sink.get(), fd) < 0) {
        throw Error("cannot seal '" + path_ + "': " + std::strerror(errno));
    }
}

bool exists(hid_t loc, const std::string& path) {
    std::string walked;
    std::size_t start = path.starts_with("/") ? 1 : 0;
    if (start) walked = "/";
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty()) {
            walked += (walked.empty() || walked == "/" ? "" : "/") + part;
            if (H5Lexists(loc, walked.c_str(), H5P_DEFAULT) <= 0) return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

bool is_group(hid_t loc, const std::string& path) {
    if (!exists(loc, path)) return false;
    H5O_info_t info;
    if (H5Oget_info_by_name2(loc, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return false;
    return info.type == H5O_TYPE_GROUP;
}

namespace {
herr_t collect_member(hid_t group, const char* name, const H5L_info_t* /*link*/, void* out) {
    H5O_info_t info;
    ObjectKind kind = ObjectKind::Other;
    // A dangling or external link has no object here: it counts as neither group nor dataset.
    if (H5Oget_info_by_name2(group, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0) {
        if (info.type == H5O_TYPE_GROUP) kind = ObjectKind::Group;
        if (info.type == H5O_TYPE_DATASET) kind = ObjectKind::Dataset;
    }
    static_cast<std::vector<Member>*>(out)->push_back({name, kind});
    return 0;
}
}  // namespace

std::vector<Member> members(hid_t loc, const std::string& path) {
    Handle group(H5Gopen2(loc, path.empty() ? "." : path.c_str(), H5P_DEFAULT), "'" + path + "' is not a group");
    std::vector<Member> out;
    hsize_t index = 0;
    check_status(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, &index, collect_member, &out),
                 "listing the members of group '" + path + "'");
    return out;
}

Handle require_group(hid_t loc, const std::string& path) {
    if (path.empty() || path == "." || path == "/") return Handle(H5Oopen(loc, path.empty() ? "." : path.c_str(), H5P_DEFAULT), "opening group '" + path + "'");
    if (exists(loc, path)) return Handle(H5Gopen2(loc, path.c_str(), H5P_DEFAULT), "'" + path + "' is not a group");
    check_path(path);
    Handle lcpl = link_create_plist();
    return Handle(H5Gcreate2(loc, path.c_str(), lcpl, H5P_DEFAULT, H5P_DEFAULT), "creating group '" + path + "'");
}

namespace {

// Writes `data` (of `memory_type`) as the whole of a new dataset of
// `type` and closes it: the library holds a small value in its buffer until
// the dataset closes, and that close is the write (a refused one throws
// IoError naming the dataset).
void write_whole(hid_t loc, const std::string& path, hid_t type, hid_t space, const void* data,
                 hid_t memory_type = H5I_INVALID_HID) {
    const std::string what = "writing dataset '" + path + "'";
    Handle dset = create_dataset(loc, path, type, space);
    if (memory_type < 0) memory_type = type;
    if (data) check_status(H5Dwrite(dset, memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), what);
    try {
        dset.close();
    } catch (const IoError& e) {
        throw IoError(what, e.reason);
    } catch (const Error&) {
        throw Error(what + ": the dataset's close failed");
    }
}

}  // namespace

void write_array(hid_t loc, const std::string& path, const NdArray& a) {
    NdArray data = row_major(a);
    Handle type = type_of_dtype(data.dtype());
    Handle space = space_of_shape(data.shape());
    parent_group(loc, path);
    write_whole(loc, path, type, space, data.count() > 0 ? data.data() : nullptr);
}

void write_scalar(hid_t loc, const std::string& path, const Value& v) {
    Handle space(H5Screate(H5S_SCALAR), "creating a scalar dataspace");
    parent_group(loc, path);
    switch (v.kind()) {
    case Value::Kind::Int: {
        std::int64_t x = v.as_int();
        write_whole(loc, path, H5T_STD_I64LE, space, &x, H5T_NATIVE_INT64);
        return;
    }
    case Value::Kind::WideInt: {
        const WideInt& w = v.as_wide_int();
        if (w.negative()) throw Error("integer " + w.decimal() + " is below the range of every dataset type ('" + path + "')");
        std::uint64_t x = w.as_uint64();
        write_whole(loc, path, H5T_STD_U64LE, space, &x, H5T_NATIVE_UINT64);
        return;
    }
    case Value::Kind::Real: {
        double x = v.as_real();
        write_whole(loc, path, H5T_IEEE_F64LE, space, &x, H5T_NATIVE_DOUBLE);
        return;
    }
    case Value::Kind::Bool: {
        std::int8_t x = v.as_bool() ? 1 : 0;
        write_whole(loc, path, bool_type(), space, &x);
        return;
    }
    case Value::Kind::Text: {
        const std::optional<std::string> refused = text_misfit(v.as_text());
        const char* p = refused ? "" : v.as_text().c_str();
        write_whole(loc, path, vlen_utf8_type(), space, &p);
        if (refused) {
            throw Error("dataset '" + path + "' (str ()): " + short_text(v) + " refused: " + *refused +
                        "; the dataset holds the fill value (the empty text)");
        }
        return;
    }
    case Value::Kind::Array: write_array(loc, path, v.as_array()); return;
    default: throw Error(std::string("a ") + v.kind_name() + " value cannot be written as dataset '" + path + "'");
    }
}

void write_texts(hid_t loc, const std::string& path, const std::vector<std::string>& texts) {
    std::vector<const char*> ptrs;
    std::string refused;  // the elements that hold the fill value instead, and why
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::optional<std::string> why = text_misfit(texts[i]);
        ptrs.push_back(why ? "" : texts[i].c_str());
        if (why) {
            refused += (refused.empty() ? "" : ", ") +
                       ("element " + std::to_string(i) + " = " + short_text(Value(texts[i])) + " refused: " + *why);
        }
    }
    Handle type = vlen_utf8_type();
    Handle space = space_of_shape({texts.size()});
    parent_group(loc, path);
    write_whole(loc, path, type, space, ptrs.empty() ? nullptr : ptrs.data());
    if (!refused.empty()) {
        throw Error("dataset '" + path + "' (str " + shape_text({texts.size()}) + "): " + refused +
                    "; each such element holds the fill value (the empty text)");
    }
}

// ---- Appendable ----

std::string shape_text(const std::vector<std::size_t>& shape) {
    std::string out = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + (shape.size() == 1 ? ",)" : ")");
}

namespace {

std::string refusal_text(const std::string& dataset, const std::string& type, std::size_t row, const std::string& value,
                         const std::string& why) {
    return "dataset '" + dataset + "' (" + type + "), row " + std::to_string(row) + ": " + value + " refused: " + why +
           "; the row holds the fill value";
}

// The HDF5 fill value of text datasets: the empty text (HDF5's own would be
// no text at all, a null pointer, which readers show as NULL or None).
void set_text_fill_value(hid_t dcpl, hid_t type, const std::string& path) {
    const char* empty = "";
    check_status(H5Pset_fill_value(dcpl, type, &empty), "setting the fill value of dataset '" + path + "'");
}

// The HDF5 fill value of numeric datasets: NaN, the smallest signed or the
// largest unsigned integer. Booleans keep HDF5's zero fill (FALSE).
void set_fill_value(hid_t dcpl, const std::string& dtype, const std::string& path) {
    const DType t = DType::parse(dtype);
    const int unused_bits = 64 - static_cast<int>(8 * t.itemsize);
    herr_t status = 0;
    if (t.kind == 'f') {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        status = H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &nan);
    } else if (t.kind == 'i') {
        const std::int64_t smallest = std::numeric_limits<std::int64_t>::min() >> unused_bits;
        status = H5Pset_fill_value(dcpl, H5T_NATIVE_INT64, &smallest);
    } else if (t.kind == 'u') {
        const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max() >> unused_bits;
        status = H5Pset_fill_value(dcpl, H5T_NATIVE_UINT64, &largest);
    }
    check_status(status, "setting the fill value of dataset '" + path + "'");
}

}  // namespace

std::string short_text(const Value& v) {
    if (v.is_array()) return "array " + v.as_array().dtype() + " " + shape_text(v.as_array().shape());
    std::string text = repr(v);
    if (text.size() > 80) text = text.substr(0, 77) + "...";
    return text;
}

RowRefused::RowRefused(const std::string& dataset, std::string type, std::size_t row_index, std::string refused,
                       const std::string& why)
    : Error(refusal_text(dataset, type, row_index, refused, why)),
      dataset_type(std::move(type)),
      row(row_index),
      value(std::move(refused)) {}

Appendable Appendable::create(hid_t loc, const std::string& path, const std::string& dtype,
                              const std::vector<std::size_t>& row_shape, std::size_t chunk_rows, std::size_t max_rows) {
    return create_typed(loc, path, type_of_dtype(dtype), row_shape, chunk_rows, max_rows);
}

Appendable Appendable::create_text(hid_t loc, const std::string& path, std::size_t max_rows) {
    return create_typed(loc, path, vlen_utf8_type(), {}, 64, max_rows);
}

Appendable Appendable::create_typed(hid_t loc, const std::string& path, Handle type,
                                    const std::vector<std::size_t>& row_shape, std::size_t chunk_rows,
                                    std::size_t max_rows) {
    Appendable a;
    a.path_ = path;
    a.type_ = std::move(type);
    a.text_ = H5Tget_class(a.type_) == H5T_STRING;
    if (!a.text_) a.dtype_ = dtype_of_type(a.type_);
    a.row_dims_ = dims_of(row_shape);
    std::vector<hsize_t> dims{0}, maxdims{H5S_UNLIMITED}, chunk{0};
    std::size_t row_bytes = H5Tget_size(a.type_);
    for (hsize_t d : a.row_dims_) {
        dims.push_back(d);
        maxdims.push_back(d);
        chunk.push_back(std::max<hsize_t>(d, 1));
        row_bytes *= std::max<hsize_t>(d, 1);
    }
    if (chunk_rows == 0) chunk_rows = std::clamp<std::size_t>((1u << 20) / std::max<std::size_t>(row_bytes, 1), 1, 1024);
    if (max_rows > 0) chunk_rows = std::min(chunk_rows, max_rows);
    chunk[0] = chunk_rows;
    Handle space(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data()), "creating a dataspace");
    Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), "creating dataset properties");
    check_status(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()), "chunking dataset '" + path + "'");
    if (a.text_) {
        set_text_fill_value(dcpl, a.type_, path);
    } else {
        set_fill_value(dcpl, a.dtype_, path);
    }
    parent_group(loc, path);
    a.dataset_ = create_dataset(loc, path, a.type_, space, dcpl);
    a.row_is_chunk_ = !a.text_ && a.rows_fill_chunks(dcpl);
    return a;
}

Appendable Appendable::open(hid_t loc, const std::string& path) {
    Appendable a;
    a.path_ = path;
    a.dataset_ = Handle(H5Dopen2(loc, path.c_str(), H5P_DEFAULT), "opening dataset '" + path + "'");
    a.type_ = Handle(H5Dget_type(a.dataset_), "reading the type of '" + path + "'");
    a.text_ = H5Tget_class(a.type_) == H5T_STRING;
    try {
        if (!a.text_) a.dtype_ = dtype_of_type(a.type_);
    } catch (const Error&) {
        // A type without a dtype text (compound, ...): every row appended is refused.
    }
    Handle space(H5Dget_space(a.dataset_), "reading the shape of '" + path + "'");
    auto dims = dataspace_dims(space);
    if (dims.empty()) throw Error("dataset '" + path + "' is a scalar and cannot grow");
    a.rows_ = dims[0];
    a.row_dims_.assign(dims.begin() + 1, dims.end());
    Handle dcpl(H5Dget_create_plist(a.dataset_), "reading the layout of '" + path + "'");
    a.row_is_chunk_ = !a.text_ && a.rows_fill_chunks(dcpl);
    return a;
}

std::string Appendable::type_text() const {
    return (text_ ? std::string("str") : dtype_) + " " + shape_text({row_dims_.begin(), row_dims_.end()});
}

std::optional<std::string> Appendable::misfit(const Value& row, NdArray& array) const {
    switch (row.kind()) {
    case Value::Kind::Text: {
        if (!text_) return std::string("a text does not go into numbers");
        if (std::optional<std::string> why = text_misfit(row.as_text())) return why;
        const std::size_t size = H5Tget_size(type_);
        if (H5Tis_variable_str(type_) <= 0 && row.as_text().size() > size) {
            return "a text of " + std::to_string(row.as_text().size()) + " bytes does not fit texts of " + std::to_string(size);
        }
        return std::nullopt;
    }
    case Value::Kind::Int: array = NdArray::from(std::vector<std::int64_t>{row.as_int()}, {}); break;
    case Value::Kind::WideInt:
        if (row.as_wide_int().negative()) return "integer " + row.as_wide_int().decimal() + " is below the range of every dataset type";
        array = NdArray::from(std::vector<std::uint64_t>{row.as_wide_int().as_uint64()}, {});
        break;
    case Value::Kind::Real: array = NdArray::from(std::vector<double>{row.as_real()}, {}); break;
    case Value::Kind::Bool: array = NdArray("|b1", {}, Buffer::adopt(std::string(1, row.as_bool() ? 1 : 0))); break;
    case Value::Kind::Array: array = row_major(row.as_array()); break;
    default: return std::string("a ") + row.kind_name() + " value is no row";
    }
    if (text_) return std::string("numbers do not go into texts");
    const std::vector<std::size_t> shape(row_dims_.begin(), row_dims_.end());
    if (array.shape() != shape) {
        return "a row of shape " + shape_text(array.shape()) + " does not fit rows of shape " + shape_text(shape);
    }
    std::optional<std::string> why;
    try {
        why = inexact(array, dtype_);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (why) return why;
    // Booleans go into numbers as the bytes 0 and 1 they are.
    if (array.type().kind == 'b' && DType::parse(dtype_).kind != 'b') array = NdArray("|u1", array.shape(), array.buffer());
    return std::nullopt;
}

Handle Appendable::grow() {
    const std::string what = "appending to dataset '" + path_ + "'";
    std::vector<hsize_t> size{rows_ + 1}, start{rows_}, count{1};
    for (hsize_t d : row_dims_) {
        size.push_back(d);
        start.push_back(0);
        count.push_back(d);
    }
    check_status(H5Dset_extent(dataset_, size.data()), what);
    ++rows_;  // the new row holds the fill value until it is written
    Handle file_space(H5Dget_space(dataset_), what);
    check_status(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr), what);
    return file_space;
}

void Appendable::append_fill() { grow(); }

void Appendable::append(const Value& row) {
    NdArray array;
    if (auto why = misfit(row, array)) {
        append_fill();
        throw RowRefused(path_, type_text(), rows_ - 1, short_text(row), *why);
    }
    const std::string what = "appending to dataset '" + path_ + "'";
    Handle mem_type;
    const void* data = nullptr;
    const char* text = nullptr;
    if (row.is_text()) {
        text = row.as_text().c_str();
        mem_type = vlen_utf8_type();
        data = &text;
    } else {
        mem_type = type_of_dtype(array.dtype());
        data = array.data();
    }
    Handle file_space = grow();
    const std::size_t row_count = static_cast<std::size_t>(H5Sget_select_npoints(file_space));
    // A row that fills its own chunk and needs no conversion is written as the chunk itself.
    if (row_is_chunk_ && row_count > 0 && H5Tequal(mem_type, type_) > 0) {
        std::vector<hsize_t> offset(row_dims_.size() + 1, 0);
        offset[0] = rows_ - 1;
        check_status(H5Dwrite_chunk(dataset_, H5P_DEFAULT, 0, offset.data(), row_count * H5Tget_size(type_), data), what);
    } else {
        std::vector<hsize_t> count{1};
        count.insert(count.end(), row_dims_.begin(), row_dims_.end());
        Handle mem_space(H5Screate_simple(static_cast<int>(count.size()), count.data(), nullptr), what);
        check_status(H5Dwrite(dataset_, mem_type, mem_space, file_space, H5P_DEFAULT, data), what);
    }
}

bool Appendable::rows_fill_chunks(hid_t dcpl) const {
    hsize_t chunk_dims[32];
    const int nd = H5Pget_chunk(dcpl, 32, chunk_dims);
    if (nd != static_cast<int>(row_dims_.size()) + 1 || chunk_dims[0] != 1 || H5Pget_nfilters(dcpl) != 0) return false;
    for (std::size_t k = 0; k < row_dims_.size(); ++k)
        if (chunk_dims[k + 1] != row_dims_[k]) return false;
    return true;
}

void Appendable::append_rows(const NdArray& rows) {
    if (rows.ndim() == 0) throw Error("appending to dataset '" + path_ + "': a 0-d array holds no rows");
    NdArray data = row_major(rows);
    const std::size_t n = data.shape()[0];
    if (n == 0) return;
    std::vector<std::size_t> row_shape(data.shape().begin() + 1, data.shape().end());
    const std::size_t row_bytes = data.nbytes() / n;
    std::optional<RowRefused> first_refused;  // every row is appended; the first refusal is thrown after
    for (std::size_t i = 0; i < n; ++i) {
        try {
            append(Value(NdArray(data.dtype(), row_shape, data.buffer().slice(i * row_bytes, row_bytes))));
        } catch (const RowRefused& e) {
            if (!first_refused) first_refused = e;
        }
    }
    if (first_refused) throw *first_refused;
}

void Appendable::flush() { check_status(H5Dflush(dataset_), "flushing dataset '" + path_ + "'"); }

// ---- reading ----

std::vector<std::size_t> shape_of(hid_t loc, const std::string& path) {
    Handle dset(H5Dopen2(loc, path.c_str(), H5P_DEFAULT), "opening dataset '" + path + "'");
    Handle space(H5Dget_space(dset), "reading the shape of '" + path + "'");
    auto dims = dataspace_dims(space);
    return {dims.begin(), dims.end()};
}

Value read(hid_t loc, const std::string& path, bool scalars_as_values) {
    const std::string what = "reading dataset '" + path + "'";
    Handle dset(H5Dopen2(loc, path.c_str(), H5P_DEFAULT), "opening dataset '" + path + "'");
    Handle type(H5Dget_type(dset), what);
    Handle space(H5Dget_space(dset), what);
    auto dims = dataspace_dims(space);
    std::size_t n = 1;
    for (hsize_t d : dims) n *= d;
    std::vector<std::size_t> shape(dims.begin(), dims.end());

    if (H5Tget_class(type) == H5T_STRING) {
        std::vector<std::string> texts;
        if (H5Tis_variable_str(type) > 0) {
            Handle mem = vlen_utf8_type();
            std::vector<char*> ptrs(n, nullptr);
            if (n) check_status(H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()), what);
            for (char* p : ptrs) texts.emplace_back(p ? p : "");
            if (n) H5Dvlen_reclaim(mem, space, H5P_DEFAULT, ptrs.data());
        } else {
            std::size_t size = H5Tget_size(type);
            std::string raw(n * size, '\0');
            if (n) check_status(H5Dread(dset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), what);
            for (std::size_t i = 0; i < n; ++i) {
                std::string t = raw.substr(i * size, size);
                texts.push_back(t.substr(0, t.find('\0')));
            }
        }
        if (dims.empty()) return Value(texts.at(0));
        List out;
        for (auto& t : texts) out.emplace_back(std::move(t));
        return Value(std::move(out));
    }

    std::string dtype = dtype_of_type(type);
    Handle mem = type_of_dtype(dtype);
    std::string raw(n * H5Tget_size(mem), '\0');
    if (n) check_status(H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()), what);
    NdArray a(dtype, shape, Buffer::adopt(std::move(raw)));
    if (dims.empty() && scalars_as_values) {
        if (dtype == "|b1") return Value(a.int_at(0) != 0);
        if (a.type().kind == 'f') {  // 16-bit floats included, which no C++ type stands for
            double x = 0;
            check_status(H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &x), what);
            return Value(x);
        }
        if (a.type().kind == 'u') return Value(static_cast<unsigned long long>(a.int_at(0)));  // int_at wraps above 2**63-1
        return Value(a.int_at(0));
    }
    return Value(std::move(a));
}

}  // namespace kel::h5
