#include "ordered_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kel/h5/handle.hpp"

namespace kel::h5 {

namespace {

using Bytes = std::vector<unsigned char>;

struct OrderedFile;

// What H5Fget_vfd_handle gives: a pointer to the descriptor, as the POSIX
// driver gives, which leads to the file too.
struct DriverHandle {
    int fd = -1;  // first
    OrderedFile* file = nullptr;
};

// One file: its descriptor, and the writes held for the flush.
struct OrderedFile {
    DriverHandle handle;
    dev_t device = 0;
    ino_t inode = 0;
    haddr_t eoa = 0;                // the library's end of allocation
    haddr_t eof = 0;                // the file's size
    haddr_t on_disk_end = 0;        // the end of allocation that the superblock on the disk holds
    std::map<haddr_t, Bytes> held;  // writes over the file on the disk, by address, none overlapping
    bool cut_held = false;          // the cut of the file to its end of allocation, held for the flush
    // The file takes no more writes: from its first write the system
    // refused (or stop_writing), what the library writes is kept here and
    // read back from here, and nothing more reaches the disk. The library
    // goes on flushing a file after one write of the flush failed, and the
    // writes that follow would make the file on the disk point at what was
    // refused; and its close then needs nothing of the disk.
    bool stopped = false;
};

// Held writes spanning no more than this go to the disk as one write, so
// that a structure whose parts live apart (a B-tree's node and the count of
// its records in its header) is written whole or not at all.
constexpr haddr_t kOneWriteSpan = 1 << 20;

// What the library holds of a file: its part first, as every driver's file.
struct LibraryFile {
    H5FD_t pub;
    OrderedFile* file;
};
static_assert(std::is_standard_layout_v<LibraryFile>);

OrderedFile* of(H5FD_t* file) { return reinterpret_cast<LibraryFile*>(file)->file; }
const OrderedFile* of(const H5FD_t* file) { return reinterpret_cast<const LibraryFile*>(file)->file; }

// A failure of the system, on the library's error stack as its own POSIX
// driver puts it there ("..., error message = 'No space left on device'"),
// where the HDF5 layer finds the system's reason (system_reason). The
// driver makes no call of the library's API but this one, which keeps the
// stack (any other empties it).
herr_t system_failure(const char* function, hid_t minor, const std::string& what, int error) {
    const std::string text = what + ", errno = " + std::to_string(error) + ", error message = '" + std::strerror(error) + "'";
    H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS_g, H5E_IO_g, minor, "%s", text.c_str());
    return -1;
}

// The end of allocation a superblock holds (its "end of file address"), or
// nothing for bytes that hold no superblock this code knows.
std::optional<haddr_t> superblock_end(const unsigned char* sb, std::size_t size) {
    if (size < 16 || std::memcmp(sb, "\211HDF\r\n\032\n", 8) != 0) return std::nullopt;
    const unsigned version = sb[8];
    std::size_t address_size = 0, at = 0;
    if (version <= 1) {
        address_size = sb[13];
        at = (version == 0 ? 24 : 28) + 2 * address_size;  // after the base and free-space addresses
    } else if (version <= 3) {
        address_size = sb[9];
        at = 12 + 2 * address_size;  // after the base and superblock extension addresses
    } else {
        return std::nullopt;
    }
    if (address_size == 0 || address_size > 8 || at + address_size > size) return std::nullopt;
    haddr_t end = 0;
    for (std::size_t k = address_size; k-- > 0;) end = (end << 8) | sb[at + k];
    return end;
}

// Holds `size` bytes for `addr`, over what was held there before.
void hold(OrderedFile& f, haddr_t addr, const unsigned char* bytes, std::size_t size) {
    if (size == 0) return;
    const haddr_t end = addr + size;
    auto it = f.held.lower_bound(addr);
    if (it != f.held.begin()) {
        auto before = std::prev(it);
        if (before->first + before->second.size() > addr) it = before;
    }
    while (it != f.held.end() && it->first < end) {
        const haddr_t from = it->first, to = from + it->second.size();
        Bytes old = std::move(it->second);
        it = f.held.erase(it);
        if (from < addr) f.held.emplace(from, Bytes(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(addr - from)));
        if (to > end) f.held.emplace(end, Bytes(old.begin() + static_cast<std::ptrdiff_t>(end - from), old.end()));
    }
    f.held.emplace(addr, Bytes(bytes, bytes + size));
}

herr_t write_through(OrderedFile& f, haddr_t addr, std::size_t size, const unsigned char* bytes) {
    if (f.stopped) {
        hold(f, addr, bytes, size);
        return 0;
    }
    const haddr_t end = addr + size;
    while (size > 0) {
        const ssize_t written = ::pwrite(f.handle.fd, bytes, std::min<std::size_t>(size, 1u << 30), static_cast<off_t>(addr));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : EIO;
            f.stopped = true;
            hold(f, addr, bytes, size);
            return system_failure(__func__, H5E_WRITEERROR_g,
                                  "file write failed: addr = " + std::to_string(addr) + ", size = " + std::to_string(size),
                                  error);
        }
        addr += static_cast<haddr_t>(written);
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    f.eof = std::max(f.eof, end);
    return 0;
}

// Reads `size` bytes at `addr` as they are on the disk (zeros past its end).
herr_t read_disk(const OrderedFile& f, haddr_t addr, std::size_t size, unsigned char* out) {
    for (haddr_t at = addr; at < addr + size;) {
        const ssize_t got = ::pread(f.handle.fd, out + (at - addr), std::min<std::size_t>(addr + size - at, 1u << 30),
                                    static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return system_failure(__func__, H5E_READERROR_g,
                                  "file read failed: addr = " + std::to_string(at) + ", size = " + std::to_string(size),
                                  errno);
        }
        if (got == 0) {
            std::memset(out + (at - addr), 0, addr + size - at);
            break;
        }
        at += static_cast<haddr_t>(got);
    }
    return 0;
}

// Cuts the file to the library's end of allocation.
herr_t cut(OrderedFile& f) {
    if (f.eof == f.eoa || f.stopped) return 0;
    if (::ftruncate(f.handle.fd, static_cast<off_t>(f.eoa)) != 0) {
        return system_failure(__func__, H5E_SEEKERROR_g, "unable to extend file properly", errno);
    }
    f.eof = f.eoa;
    return 0;
}

// Writes what is held, in the order the file's header tells, and the held cut.
herr_t write_held(OrderedFile& f) {
    if (f.stopped) return 0;
    // What lies past the end of allocation now was let go: nothing is written there.
    for (auto it = f.held.begin(); it != f.held.end();) {
        if (it->first >= f.eoa) {
            it = f.held.erase(it);
            continue;
        }
        if (it->first + it->second.size() > f.eoa) it->second.resize(static_cast<std::size_t>(f.eoa - it->first));
        ++it;
    }
    std::optional<Bytes> superblock;
    if (auto sb = f.held.find(0); sb != f.held.end()) {
        superblock = std::move(sb->second);
        f.held.erase(sb);
    }
    // A superblock whose end cannot be read goes first.
    const haddr_t new_end =
        superblock ? superblock_end(superblock->data(), superblock->size()).value_or(HADDR_UNDEF) : f.on_disk_end;
    const auto write_superblock = [&f, &superblock, new_end] {
        const Bytes bytes = std::move(*superblock);
        superblock.reset();
        if (write_through(f, 0, bytes.size(), bytes.data()) < 0) return false;
        if (new_end != HADDR_UNDEF) f.on_disk_end = new_end;
        return true;
    };
    if (superblock && (new_end == HADDR_UNDEF || new_end >= f.on_disk_end) && !write_superblock()) return -1;
    if (!f.held.empty()) {
        const haddr_t from = f.held.begin()->first;
        const haddr_t to = std::prev(f.held.end())->first + std::prev(f.held.end())->second.size();
        if (to - from <= kOneWriteSpan) {
            // One write: the file as it is on the disk between the held writes, and the held writes over it.
            Bytes span(static_cast<std::size_t>(to - from));
            if (read_disk(f, from, span.size(), span.data()) < 0) return -1;
            for (const auto& [addr, bytes] : f.held) std::memcpy(span.data() + (addr - from), bytes.data(), bytes.size());
            f.held.clear();
            if (write_through(f, from, span.size(), span.data()) < 0) return -1;
        }
    }
    while (!f.held.empty()) {
        auto last = std::prev(f.held.end());
        Bytes bytes = std::move(last->second);
        const haddr_t addr = last->first;
        f.held.erase(last);
        if (write_through(f, addr, bytes.size(), bytes.data()) < 0) return -1;
    }
    if (superblock && !write_superblock()) return -1;
    if (f.cut_held) {
        if (cut(f) < 0) return -1;
        f.cut_held = false;
    }
    return 0;
}

// ---- the driver's callbacks ----

H5FD_t* ordered_open(const char* name, unsigned flags, hid_t, haddr_t) {
    int o_flags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_TRUNC) o_flags |= O_TRUNC;
    if (flags & H5F_ACC_CREAT) o_flags |= O_CREAT;
    if (flags & H5F_ACC_EXCL) o_flags |= O_EXCL;
    const int fd = ::open(name, o_flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        system_failure(__func__, H5E_CANTOPENFILE_g, std::string("unable to open file: name = '") + name + "'", errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        system_failure(__func__, H5E_BADFILE_g, std::string("unable to fstat file: name = '") + name + "'", errno);
        ::close(fd);
        return nullptr;
    }
    auto* f = new OrderedFile{};
    f->handle.file = f;
    auto* library_file = new LibraryFile{{}, f};
    f->handle.fd = fd;
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->eof = static_cast<haddr_t>(st.st_size);
    // An existing file is on the disk as it is; a new one holds nothing yet.
    f->on_disk_end = (flags & (H5F_ACC_CREAT | H5F_ACC_TRUNC)) != 0 ? 0 : f->eof;
    return &library_file->pub;
}

herr_t ordered_close(H5FD_t* file) {
    OrderedFile* f = of(file);
    delete reinterpret_cast<LibraryFile*>(file);
    herr_t status = write_held(*f);
    if (::close(f->handle.fd) != 0 && status >= 0) {
        status = system_failure(__func__, H5E_CANTCLOSEFILE_g, "unable to close file", errno);
    }
    delete f;
    return status;
}

int ordered_cmp(const H5FD_t* a, const H5FD_t* b) {
    const OrderedFile& x = *of(a);
    const OrderedFile& y = *of(b);
    if (x.device != y.device) return x.device < y.device ? -1 : 1;
    if (x.inode != y.inode) return x.inode < y.inode ? -1 : 1;
    return 0;
}

herr_t ordered_query(const H5FD_t*, unsigned long* flags) {
    // The POSIX driver's features but the accumulation of metadata writes,
    // so that each write is one of the library's objects. (The files are
    // never written in SWMR mode, whose readers rely on the order of the
    // writes; the feature lets H5Fget_eoa tell the end of allocation.)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE | H5FD_FEAT_SUPPORTS_SWMR_IO;
    return 0;
}

haddr_t ordered_get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }

herr_t ordered_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    of(file)->eoa = addr;
    return 0;
}

haddr_t ordered_get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t ordered_get_handle(H5FD_t* file, hid_t, void** handle) {
    *handle = &of(file)->handle;
    return 0;
}

herr_t ordered_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buffer) {
    OrderedFile& f = *of(file);
    auto* out = static_cast<unsigned char*>(buffer);
    if (read_disk(f, addr, size, out) < 0) return -1;
    // What is held is what the library wrote there.
    const haddr_t end = addr + size;
    auto it = f.held.lower_bound(addr);
    if (it != f.held.begin() && std::prev(it)->first + std::prev(it)->second.size() > addr) --it;
    for (; it != f.held.end() && it->first < end; ++it) {
        const haddr_t from = std::max(addr, it->first);
        const haddr_t to = std::min<haddr_t>(end, it->first + it->second.size());
        std::memcpy(out + (from - addr), it->second.data() + (from - it->first), to - from);
    }
    return 0;
}

herr_t ordered_write(H5FD_t* file, H5FD_mem_t type, hid_t, haddr_t addr, std::size_t size, const void* buffer) {
    OrderedFile& f = *of(file);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (type == H5FD_MEM_DRAW || addr >= f.on_disk_end || f.stopped) {
        if (write_through(f, addr, size, bytes) < 0) return -1;
        if (addr == 0 && type == H5FD_MEM_SUPER) {  // a new file's first superblock
            if (const std::optional<haddr_t> end = superblock_end(bytes, size)) f.on_disk_end = *end;
        }
        return 0;
    }
    // Over the file on the disk: held; what reaches past its end goes now.
    const std::size_t over = static_cast<std::size_t>(std::min<haddr_t>(addr + size, f.on_disk_end) - addr);
    if (write_through(f, addr + over, size - over, bytes + over) < 0) return -1;
    hold(f, addr, bytes, over);
    return 0;
}

herr_t ordered_flush(H5FD_t* file, hid_t, hbool_t) { return write_held(*of(file)); }

herr_t ordered_truncate(H5FD_t* file, hid_t, hbool_t) {
    OrderedFile& f = *of(file);
    // A cut into what the file on the disk uses (space let go since its
    // last flush, which it may still point at) waits until the held writes
    // are written; anything else is made now.
    if (f.eoa < f.eof && f.eoa < f.on_disk_end) {
        f.cut_held = true;
        return 0;
    }
    return cut(f);
}

herr_t ordered_lock(H5FD_t* file, hbool_t rw) {
    if (::flock(of(file)->handle.fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno != ENOSYS) {
        return system_failure(__func__, H5E_CANTLOCKFILE_g, "unable to lock the file", errno);
    }
    return 0;
}

herr_t ordered_unlock(H5FD_t* file) {
    if (::flock(of(file)->handle.fd, LOCK_UN) != 0 && errno != ENOSYS) {
        return system_failure(__func__, H5E_CANTUNLOCKFILE_g, "unable to unlock the file", errno);
    }
    return 0;
}

H5FD_class_t ordered_class() {
    H5FD_class_t c{};
    c.name = "kel_ordered_writes";
    c.maxaddr = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.open = ordered_open;
    c.close = ordered_close;
    c.cmp = ordered_cmp;
    c.query = ordered_query;
    c.get_eoa = ordered_get_eoa;
    c.set_eoa = ordered_set_eoa;
    c.get_eof = ordered_get_eof;
    c.get_handle = ordered_get_handle;
    c.read = ordered_read;
    c.write = ordered_write;
    c.flush = ordered_flush;
    c.truncate = ordered_truncate;
    c.lock = ordered_lock;
    c.unlock = ordered_unlock;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::copy(std::begin(map), std::end(map), std::begin(c.fl_map));
    return c;
}

hid_t driver() {
    static const H5FD_class_t cls = ordered_class();
    static const hid_t id = H5FDregister(&cls);
    return id;
}

}  // namespace

void use_ordered_writes(hid_t fapl) {
    check_status(H5Pset_driver(fapl, check(driver(), "registering the file driver"), nullptr), "choosing the file driver");
}

bool uses_ordered_writes(hid_t fapl) { return H5Pget_driver(fapl) == driver(); }

void stop_writing(void* handle) { static_cast<DriverHandle*>(handle)->file->stopped = true; }

}  // namespace kel::h5
