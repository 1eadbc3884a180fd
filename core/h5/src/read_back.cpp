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

}  // namespace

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
