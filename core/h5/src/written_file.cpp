#include "kel/h5/written_file.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "file_watch.hpp"
#include "read_back.hpp"

namespace kel::h5 {

namespace {

// What the library's close is reserved per entry of the file's metadata
// cache, which it writes out and evicts: 15 to 25 microseconds were measured
// (a cache of 2 MB, about 2700 entries, in 40 to 50 ms), held five times.
constexpr std::chrono::microseconds kCloseCostPerCacheEntry{100};

}  // namespace

WrittenFile::WrittenFile(const std::string& path) : file_(path, Mode::CreateNextFree, Format::LibraryDefault, Writes::Ordered) {
    try {
        watch_ = std::make_unique<FileWatch>(file_.path(), file_.descriptor());
    } catch (const Error&) {
        discard();
        throw;
    }
}

WrittenFile::~WrittenFile() {
    try {
        close_unread();
    } catch (const std::exception&) {  // told only to a caller that closes
    }
}

void WrittenFile::look() {
    if (!stopped_.empty() || !watch_) return;
    haddr_t allocated = 0;
    // Without the library's end of allocation, every shrinking counts as a cut.
    if (H5Fget_eoa(id(), &allocated) < 0) allocated = std::numeric_limits<haddr_t>::max();
    if (std::optional<std::string> what = watch_->look(allocated)) {
        stopped_ = *what + " during the scan";
        lost_ = true;
    }
}

void WrittenFile::guard(const std::string& operation) {
    if (!file_.is_open()) throw Error(operation + ": HDF5 file '" + path() + "' is closed");
    look();
    if (!stopped_.empty()) throw Stopped(stopped_);
    written_ = true;
}

void WrittenFile::flush() {
    const Clock::time_point began = Clock::now();
    write("flush", [this] { file_.flush(); });
    recent_flushes_[flushes_++ % kRecentFlushes] = Clock::now() - began;
    // The flush may have given space at the file's end back: what the file
    // holds now is what it is held to from here on.
    look();
    if (!stopped_.empty()) throw Stopped(stopped_);
    if (unflushed_) ++kept_;
    unflushed_ = false;
    written_ = false;
    note_flushed_rows();
}

void WrittenFile::note_flushed_rows() {
    const unsigned kinds = H5F_OBJ_DATASET | H5F_OBJ_LOCAL;
    const ssize_t count = H5Fget_obj_count(id(), kinds);
    if (count <= 0) return;
    std::vector<hid_t> open(static_cast<std::size_t>(count));
    const ssize_t listed = H5Fget_obj_ids(id(), kinds, open.size(), open.data());
    for (ssize_t k = 0; k < listed; ++k) {
        const ssize_t length = H5Iget_name(open[static_cast<std::size_t>(k)], nullptr, 0);
        if (length <= 0) continue;
        std::string name(static_cast<std::size_t>(length) + 1, '\0');
        H5Iget_name(open[static_cast<std::size_t>(k)], name.data(), name.size());
        name.resize(static_cast<std::size_t>(length));
        const hid_t space = H5Dget_space(open[static_cast<std::size_t>(k)]);
        if (space < 0) continue;
        hsize_t dims[H5S_MAX_RANK];
        if (H5Sget_simple_extent_dims(space, dims, nullptr) > 0) flushed_rows_[name] = static_cast<std::size_t>(dims[0]);
        H5Sclose(space);
    }
}

std::string WrittenFile::stopped_text(std::optional<Clock::time_point> read_back_by) const {
    const std::string rows = std::to_string(kept_) + (kept_ == 1 ? " append" : " appends");
    if (lost_) return "'" + path() + "': " + stopped_ + "; what the " + rows + " wrote there is not kept";
    const std::string text = "'" + path() + "': writing stopped after " + rows + ": " + stopped_ + "; ";
    if (!read_back_by) return text + "the file was not read back";
    StoppedFileReading reading;
    try {
        reading = read_stopped(path(), flushed_rows_, *read_back_by);
    } catch (const ReadBackCut& cut) {
        return text + "what the file holds is not known: its read back after the close was cut short by its deadline (" +
               cut.what + ")";
    }
    const auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
        return out;
    };
    if (!reading.opens) return text + "the file is unreadable (" + joined(reading.unreadable) + ")";
    if (!reading.rows_lost.empty()) {
        std::vector<std::string> all = reading.rows_lost;
        all.insert(all.end(), reading.unreadable.begin(), reading.unreadable.end());
        return text + "the file opens, but the rows of the " + rows + " before do not all read back (" + joined(all) + ")";
    }
    if (!reading.unreadable.empty()) {
        return text + "the file holds the rows of the " + rows + " before, but not all of it reads (" +
               joined(reading.unreadable) + ")";
    }
    return text + "the file is readable and holds the rows of the " + rows + " before";
}

WrittenFile::Clock::duration WrittenFile::close_cost() const {
    if (!file_.is_open()) return {};
    std::size_t max_size = 0, min_clean = 0, size = 0;
    int entries = 0;
    if (H5Fget_mdc_size(id(), &max_size, &min_clean, &size, &entries) < 0) entries = 0;
    Clock::duration flush{};
    if (written_ && flushes_ > 0) {  // what was written since the last flush is flushed first
        std::array<Clock::duration, kRecentFlushes> recent = recent_flushes_;
        const auto known = recent.begin() + static_cast<std::ptrdiff_t>(std::min(flushes_, kRecentFlushes));
        const auto middle = recent.begin() + (known - recent.begin()) / 2;
        std::nth_element(recent.begin(), middle, known);
        flush = std::max(*middle, recent_flushes_[(flushes_ - 1) % kRecentFlushes]);
    }
    return flush + kCloseCostPerCacheEntry * std::max(entries, 0);
}

void WrittenFile::close(const std::vector<std::string>& datasets, const std::function<void()>& close_objects,
                        Clock::time_point read_back_by) {
    close_file(datasets, close_objects, read_back_by);
}

void WrittenFile::close_unread(const std::function<void()>& close_objects) { close_file({}, close_objects, std::nullopt); }

void WrittenFile::close_file(const std::vector<std::string>& datasets, const std::function<void()>& close_objects,
                             std::optional<Clock::time_point> read_back_by) {
    if (!file_.is_open()) return;
    // Everything is flushed first; a file that takes no more is sealed, so
    // that closing needs nothing of the disk. The writer's datasets close
    // before the file, which closes only when nothing in it is open.
    std::optional<std::string> failure;
    auto seal = [this, &failure] {
        try {
            file_.seal();
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        }
    };
    if (stopped_.empty()) {
        try {
            flush();
        } catch (const Stopped&) {
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    // A file closed unread keeps what its last flush wrote: closing it takes
    // nothing of the disk, however slow the disk is, and its rows are all on
    // the disk.
    if (!stopped_.empty() || !read_back_by) seal();
    if (close_objects) {
        try {
            close_objects();
        } catch (const IoError& e) {
            if (stopped_.empty()) {
                stop(e);
                seal();
            }
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();
        }
    }
    // The extents written, for the file read back after its close (a name
    // that made a group of datasets, or none yet, has none).
    std::vector<Extent> written;
    const auto cut_short = [this, &failure](const std::string& how_far) {
        if (!failure) {
            failure = "'" + path() + "' is not known to be whole: its read back after the close was cut short by its "
                      "deadline (" + how_far + ")";
        }
    };
    if (stopped_.empty() && !failure && read_back_by) {
        try {
            for (std::size_t k = 0; k < datasets.size(); ++k) {
                if (Clock::now() >= *read_back_by) {
                    cut_short("the extents of " + std::to_string(k) + " of its " + std::to_string(datasets.size()) +
                              " datasets were taken before the close");
                    break;
                }
                const std::string& d = datasets[k];
                if (exists(file_.id(), d) && !is_group(file_.id(), d)) written.push_back({d, shape_of(file_.id(), d)});
            }
        } catch (const std::exception& e) {
            failure = "'" + path() + "': " + e.what();
        }
    }
    try {
        file_.close();
    } catch (const IoError& e) {
        // The close's own writes were refused: the file lacks them, as a
        // file whose writing stopped does.
        if (stopped_.empty()) stopped_ = e.what();
    } catch (const std::exception& e) {
        if (!failure) failure = e.what();
    }
    watch_.reset();  // its descriptor shares the file's lock
    // Looks during the scan miss a file cut between two of them and written
    // past its longest size again: the file as it is on the disk tells.
    if (stopped_.empty() && !failure && read_back_by) {
        try {
            if (std::optional<std::string> what = not_whole(path(), written, *read_back_by)) {
                stopped_ = "the file does not read back whole after its close (" + *what + ")";
                lost_ = true;
            }
        } catch (const ReadBackCut& cut) {
            cut_short(cut.what);
        }
    }
    if (!stopped_.empty()) throw Stopped(stopped_text(read_back_by));
    if (failure) throw Error(*failure);
}

std::string WrittenFile::discard(const std::function<void()>& close_objects) {
    std::string failures;
    try {
        close_unread(close_objects);
    } catch (const Stopped&) {  // what a file that goes holds tells nothing
    } catch (const std::exception& e) {
        failures = e.what();
    }
    std::error_code ec;
    std::filesystem::remove(path(), ec);
    if (ec) failures += (failures.empty() ? "" : "; ") + ("cannot remove '" + path() + "': " + ec.message());
    return failures;
}

}  // namespace kel::h5
