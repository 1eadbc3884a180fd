#include "read_back.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include "kel/files/fd.hpp"
#include "kel/h5/file.hpp"
#include "kel/h5/handle.hpp"

namespace kel::h5 {

namespace {

// What is wrong with the file, thrown from anywhere inside the check.
struct NotWhole {
    std::string what;
};

herr_t keep_innermost(unsigned, const H5E_error2_t* error, void* text) {
    if (error->desc && *error->desc) *static_cast<std::string*>(text) = error->desc;
    return 0;
}

// HDF5's own words for the call that failed last, from the innermost
// function that failed ("bad object header version number").
std::string library_reason() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keep_innermost, &text);
    return text.empty() ? "no reason given" : text;
}

hid_t checked(hid_t id, const std::string& what) {
    if (id < 0) throw NotWhole{what + " (" + library_reason() + ")"};
    return id;
}

void checked_status(herr_t status, const std::string& what) {
    if (status < 0) throw NotWhole{what + " (" + library_reason() + ")"};
}

// The holes of the file: ranges never written since the file last ended
// before them, which read as zeros.
class Holes {
public:
    explicit Holes(const std::string& path) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) throw NotWhole{std::string("it cannot be opened: ") + std::strerror(errno)};
        size_ = static_cast<std::uint64_t>(st.st_size);
        struct statfs fs {};
        if (::fstatfs(fd.get(), &fs) != 0) return;
        // Only where written zeros stay data does a hole mean a range never
        // written: ZFS with compression, and file systems over the network
        // that may lie on it, keep a block of zeros (a dark frame) as a hole.
        switch (fs.f_type) {
        case EXT4_SUPER_MAGIC:  // also ext2 and ext3
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC: break;
        default: return;
        }
        // tmpfs looks for a hole page by page, a while for a file of
        // gigabytes; its count of blocks is exact (no blocks of its own, none
        // held ahead), so a file it holds whole has no hole.
        if (fs.f_type == TMPFS_MAGIC && static_cast<std::uint64_t>(st.st_blocks) * 512 >= size_) return;
        off_t at = 0;
        while (static_cast<std::uint64_t>(at) < size_) {
            const off_t hole = ::lseek(fd.get(), at, SEEK_HOLE);
            if (hole < 0 || static_cast<std::uint64_t>(hole) >= size_) break;  // none (or not told by the file system)
            const off_t data = ::lseek(fd.get(), hole, SEEK_DATA);
            if (data < 0) {  // a hole up to the end
                holes_.push_back({static_cast<std::uint64_t>(hole), size_});
                break;
            }
            holes_.push_back({static_cast<std::uint64_t>(hole), static_cast<std::uint64_t>(data)});
            at = data;
        }
    }

    bool none() const { return holes_.empty(); }
    // The first hole, in words.
    std::string first() const {
        const Range& h = holes_.front();
        return std::to_string(h.end - h.begin) + " bytes at byte " + std::to_string(h.begin) + " were never written";
    }
    // Whether the file holds data in [from, from + length).
    bool holds(std::uint64_t from, std::uint64_t length) const {
        if (from > size_ || length > size_ - from) return false;
        auto after = std::upper_bound(holes_.begin(), holes_.end(), from,
                                      [](std::uint64_t at, const Range& hole) { return at < hole.end; });
        return after == holes_.end() || after->begin >= from + length;
    }

private:
    struct Range {
        std::uint64_t begin, end;
    };
    std::uint64_t size_ = 0;
    std::vector<Range> holes_;  // in file order
};

using Clock = std::chrono::steady_clock;

// The file's datasets, listed until the check's deadline.
struct Listing {
    Clock::time_point by;
    std::vector<std::string> datasets;
    bool cut = false;  // the deadline came before the end of the listing
};

herr_t list_dataset(hid_t, const char* name, const H5O_info_t* info, void* listing) {
    auto& l = *static_cast<Listing*>(listing);
    if (Clock::now() >= l.by) {
        l.cut = true;
        return 1;  // ends the visit
    }
    if (info->type == H5O_TYPE_DATASET) l.datasets.push_back(std::string("/") + name);
    return 0;
}

std::vector<hsize_t> dims_of(hid_t space) {
    const int rank = H5Sget_simple_extent_ndims(space);
    std::vector<hsize_t> dims(static_cast<std::size_t>(std::max(rank, 0)));
    if (rank > 0) H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    return dims;
}

// A dataset of more chunks than this is not searched for the rows a hole
// took (the library's lookup of a chunk takes longer the more chunks there
// are): the hole alone tells then.
constexpr hsize_t kChunksSearched = 1024;

// Every chunk of the dataset's extent that the index names lies on data.
void check_chunks(hid_t dataset, hid_t create, const std::vector<hsize_t>& dims, const std::string& name,
                  const Holes& holes) {
    std::vector<hsize_t> chunk(dims.size());
    if (dims.empty() || H5Pget_chunk(create, static_cast<int>(chunk.size()), chunk.data()) < 0) return;
    if (std::find(dims.begin(), dims.end(), 0) != dims.end()) return;
    hsize_t chunks = 1;
    for (std::size_t k = 0; k < dims.size(); ++k) chunks *= (dims[k] + chunk[k] - 1) / chunk[k];
    if (chunks > kChunksSearched) return;
    std::vector<hsize_t> at(dims.size(), 0);
    for (;;) {
        unsigned filters = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        checked_status(H5Dget_chunk_info_by_coord(dataset, at.data(), &filters, &address, &size),
                       "the chunk index of dataset '" + name + "' does not read");
        if (address != HADDR_UNDEF && size > 0 && !holes.holds(address, size)) {
            throw NotWhole{"the rows of dataset '" + name + "' from row " + std::to_string(at[0]) +
                           " are not on the disk"};
        }
        std::size_t k = at.size();
        while (k > 0) {
            --k;
            at[k] += chunk[k];
            if (at[k] < dims[k]) break;
            at[k] = 0;
            if (k == 0) return;
        }
    }
}

// Variable-length values (texts) live in heaps apart from the dataset: they are read.
void check_variable_values(hid_t dataset, hid_t space, const std::string& name) {
    Handle type(checked(H5Dget_type(dataset), "the type of dataset '" + name + "' does not read"), name);
    if (H5Tdetect_class(type, H5T_VLEN) <= 0 && H5Tis_variable_str(type) <= 0) return;
    Handle memory(checked(H5Tget_native_type(type, H5T_DIR_ASCEND), "the type of dataset '" + name + "' does not read"),
                  name);
    const hssize_t count = H5Sget_simple_extent_npoints(space);
    if (count <= 0) return;
    std::vector<unsigned char> values(static_cast<std::size_t>(count) * H5Tget_size(memory));
    checked_status(H5Dread(dataset, memory, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()),
                   "the values of dataset '" + name + "' do not read");
    H5Dvlen_reclaim(memory, space, H5P_DEFAULT, values.data());
}

void check_dataset(hid_t file, const std::string& name, const Holes& holes) {
    Handle dataset(checked(H5Dopen2(file, name.c_str(), H5P_DEFAULT), "dataset '" + name + "' does not open"), name);
    Handle create(checked(H5Dget_create_plist(dataset), "dataset '" + name + "' does not open"), name);
    Handle space(checked(H5Dget_space(dataset), "the shape of dataset '" + name + "' does not read"), name);
    switch (H5Pget_layout(create)) {
    case H5D_CHUNKED:
        if (!holes.none()) check_chunks(dataset, create, dims_of(space), name, holes);
        break;
    case H5D_CONTIGUOUS: {
        const haddr_t address = H5Dget_offset(dataset);
        const hsize_t size = H5Dget_storage_size(dataset);
        if (address != HADDR_UNDEF && size > 0 && !holes.holds(address, size)) {
            throw NotWhole{"the data of dataset '" + name + "' is not on the disk"};
        }
        break;
    }
    default: break;  // compact: in the object header, read with it
    }
    check_variable_values(dataset, space, name);
}

// ---- the read back of a file whose writing stopped ----

// Where the read back of a stopped file is.
struct StoppedWalk {
    hid_t file;
    std::uint64_t end;  // of the file: its size, or the library's end of allocation where that is less
    Clock::time_point by;
    std::map<std::string, std::string> faults;        // the objects that do not read, and why
    std::map<std::string, std::size_t> extents;       // the datasets that read, and their rows
    std::map<std::string, std::size_t> past_the_end;  // datasets whose rows from this one lie past the file's end
    std::set<haddr_t> seen;                           // the objects walked
    std::size_t objects = 0;
};

herr_t collect_hard_link(hid_t, const char* name, const H5L_info_t* info, void* names) {
    if (info->type == H5L_TYPE_HARD) static_cast<std::vector<std::string>*>(names)->push_back(name);
    return 0;
}

void check_cut(const StoppedWalk& w) {
    if (Clock::now() >= w.by) {
        throw ReadBackCut{std::to_string(w.objects) + " of its objects were looked at"};
    }
}

// Reads the dataset's header, index and texts; its rows from the first
// chunk that lies past the file's end go to `past_the_end`.
void check_stopped_dataset(StoppedWalk& w, const std::string& name) {
    Handle dataset(checked(H5Dopen2(w.file, name.c_str(), H5P_DEFAULT), "dataset '" + name + "' does not open"), name);
    Handle create(checked(H5Dget_create_plist(dataset), "dataset '" + name + "' does not open"), name);
    Handle space(checked(H5Dget_space(dataset), "the shape of dataset '" + name + "' does not read"), name);
    const std::vector<hsize_t> dims = dims_of(space);
    switch (H5Pget_layout(create)) {
    case H5D_CHUNKED: {
        std::vector<hsize_t> chunk(dims.size());
        if (dims.empty() || std::find(dims.begin(), dims.end(), 0) != dims.end() ||
            H5Pget_chunk(create, static_cast<int>(chunk.size()), chunk.data()) < 0) {
            break;
        }
        std::vector<hsize_t> at(dims.size(), 0);
        for (bool more = true; more;) {
            check_cut(w);
            unsigned filters = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            checked_status(H5Dget_chunk_info_by_coord(dataset, at.data(), &filters, &address, &size),
                           "the chunk index of dataset '" + name + "' does not read");
            if (address != HADDR_UNDEF && address + size > w.end) {
                auto [it, first] = w.past_the_end.emplace(name, static_cast<std::size_t>(at[0]));
                if (!first) it->second = std::min<std::size_t>(it->second, static_cast<std::size_t>(at[0]));
            }
            more = false;
            for (std::size_t k = at.size(); k-- > 0;) {
                at[k] += chunk[k];
                if (at[k] < dims[k]) {
                    more = true;
                    break;
                }
                at[k] = 0;
            }
        }
        break;
    }
    case H5D_CONTIGUOUS: {
        const haddr_t address = H5Dget_offset(dataset);
        const hsize_t size = H5Dget_storage_size(dataset);
        if (address != HADDR_UNDEF && size > 0 && address + size > w.end) {
            throw NotWhole{"the data of dataset '" + name + "' lies past the file's end"};
        }
        break;
    }
    default: break;  // compact: in the object header, read with it
    }
    check_variable_values(dataset, space, name);
    w.extents[name] = dims.empty() ? 0 : static_cast<std::size_t>(dims[0]);
}

void walk_stopped_group(StoppedWalk& w, const std::string& path) {
    check_cut(w);
    std::vector<std::string> names;
    try {
        Handle group(checked(H5Gopen2(w.file, path.c_str(), H5P_DEFAULT), "group '" + path + "' does not open"), path);
        hsize_t index = 0;
        // A group that does not list all its members still gives those it listed.
        checked_status(H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_hard_link, &names),
                       "group '" + path + "' does not read");
    } catch (const NotWhole& n) {
        w.faults[path] = n.what;
    }
    for (const std::string& name : names) {
        const std::string member = (path == "/" ? "" : path) + "/" + name;
        ++w.objects;
        H5O_info_t info;
        if (H5Oget_info_by_name2(w.file, member.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
            w.faults[member] = "'" + member + "' does not open (" + library_reason() + ")";
            continue;
        }
        if (!w.seen.insert(info.addr).second) continue;  // a second link to an object walked
        try {
            if (info.type == H5O_TYPE_GROUP) walk_stopped_group(w, member);
            if (info.type == H5O_TYPE_DATASET) check_stopped_dataset(w, member);
        } catch (const NotWhole& n) {
            w.faults[member] = n.what;
        }
    }
}

// The group that `dataset` is in and that does not read, if any.
std::optional<std::string> failed_group_of(const StoppedWalk& w, const std::string& dataset) {
    for (const auto& [object, fault] : w.faults) {
        if (dataset.starts_with(object == "/" ? object : object + "/")) return object;
    }
    return std::nullopt;
}

}  // namespace

StoppedFileReading read_stopped(const std::string& path, const std::map<std::string, std::size_t>& flushed,
                                Clock::time_point by) {
    StoppedFileReading out;
    const hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (id < 0) {
        out.opens = false;
        out.unreadable.push_back("it does not open (" + library_reason() + ")");
        return out;
    }
    Handle file(id, path);
    struct stat st {};
    haddr_t eoa = HADDR_UNDEF;
    StoppedWalk w{file, std::numeric_limits<std::uint64_t>::max(), by, {}, {}, {}, {}, 0};
    if (::stat(path.c_str(), &st) == 0) w.end = static_cast<std::uint64_t>(st.st_size);
    if (H5Fget_eoa(file, &eoa) >= 0 && eoa < w.end) w.end = eoa;
    walk_stopped_group(w, "/");
    std::set<std::string> losing;  // the objects whose faults lose rows flushed
    for (const auto& [dataset, rows] : flushed) {
        if (rows == 0) continue;
        if (const auto fault = w.faults.find(dataset); fault != w.faults.end()) {
            if (losing.insert(dataset).second) out.rows_lost.push_back(fault->second);
        } else if (!w.extents.contains(dataset)) {
            if (const std::optional<std::string> group = failed_group_of(w, dataset)) {
                if (losing.insert(*group).second) out.rows_lost.push_back(w.faults.at(*group) + ": the rows under it do not read");
            } else {
                out.rows_lost.push_back("dataset '" + dataset + "' is missing");
            }
        } else if (w.extents.at(dataset) < rows) {
            out.rows_lost.push_back("dataset '" + dataset + "' holds " + std::to_string(w.extents.at(dataset)) +
                                    " rows, not the " + std::to_string(rows) + " flushed");
        } else if (const auto past = w.past_the_end.find(dataset); past != w.past_the_end.end() && past->second < rows) {
            out.rows_lost.push_back("the rows of dataset '" + dataset + "' from row " + std::to_string(past->second) +
                                    " lie past the file's end");
            w.past_the_end.erase(past);
        }
    }
    for (const auto& [object, fault] : w.faults)
        if (!losing.contains(object)) out.unreadable.push_back(fault);
    for (const auto& [dataset, row] : w.past_the_end) {
        out.unreadable.push_back("the rows of dataset '" + dataset + "' from row " + std::to_string(row) +
                                 " lie past the file's end");
    }
    return out;
}

std::optional<std::string> not_whole(const std::string& path, const std::vector<Extent>& extents, Clock::time_point by) {
    try {
        const Holes holes(path);
        Handle file(checked(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), "it does not open"), path);
        Listing listing{by, {}};
        checked_status(H5Ovisit2(file, H5_INDEX_NAME, H5_ITER_NATIVE, list_dataset, &listing, H5O_INFO_BASIC),
                       "its objects do not read");
        const std::vector<std::string>& datasets = listing.datasets;
        if (listing.cut) throw ReadBackCut{"its objects were listed up to the " + std::to_string(datasets.size()) + ". dataset"};
        for (std::size_t k = 0; k < datasets.size(); ++k) {
            if (Clock::now() >= by) {
                throw ReadBackCut{std::to_string(k) + " of its " + std::to_string(datasets.size()) + " datasets were looked at"};
            }
            check_dataset(file, datasets[k], holes);
        }
        for (const Extent& e : extents) {
            if (Clock::now() >= by) throw ReadBackCut{"every dataset opened; their rows were not all counted"};
            if (!exists(file, e.dataset)) return "dataset '" + e.dataset + "' is missing";
            const std::vector<std::size_t> shape = shape_of(file, e.dataset);
            if (shape == e.shape) continue;
            if (!shape.empty() && shape.size() == e.shape.size() &&
                std::equal(shape.begin() + 1, shape.end(), e.shape.begin() + 1)) {
                return "dataset '" + e.dataset + "' holds " + std::to_string(shape[0]) + " rows, not the " +
                       std::to_string(e.shape[0]) + " written";
            }
            return "dataset '" + e.dataset + "' has the shape " + shape_text(shape) + ", not " + shape_text(e.shape) +
                   " as written";
        }
        if (!holes.none()) return holes.first();
        return std::nullopt;
    } catch (const NotWhole& n) {
        return n.what;
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace kel::h5
