#pragma once
// A file that a writer creates and fills, told truly whatever its disk does:
// what every writer of the system (the storage node's, the storage engine's)
// needs so as never to report a file it did not write.
//
// - The file stops taking writes at the first write the system refuses (a
//   full disk: the reason, "No space left on device", is in the message), and
//   when it is no longer the file at its path or has lost what the library
//   wrote there (removed, moved, replaced, cut) under the writer: that write
//   and every later one throw Stopped. The library's own shrinking of the
//   file (a flush gives back space freed at its end) is not a cut.
// - Flushed appends stay readable where HDF5 allows: the file is written with
//   the library's default format bounds (the latest format marks a file open
//   for writing in its superblock until it is closed, and readers refuse a
//   file so marked, which a file whose writing stopped would keep), and
//   closing a stopped file writes nothing more to it (it is sealed), releases
//   every handle, and throws Stopped saying what the file holds.
// - A close is preceded by a flush: a flush the system refuses stops the
//   file and seals it, so the close needs nothing more of the disk. The
//   close's own last writes (the library's release of the file) may still
//   be refused: the file then stops as well, and the library holds nothing
//   of it afterwards all the same (File::close).
// - A file is whole only when it reads back whole after its close: looks
//   during the scan miss a file cut between two of them and written past
//   its old size again, so the closed file is opened again read-only and
//   checked (every object opens, texts read, no range of it was never
//   written, each appended dataset holds the rows written); a file that
//   fails is told as cut. The read back costs a pass over every object of
//   the file (seconds for tens of thousands of datasets): a close may give
//   it a deadline, and a file whose scan gets no answer (given up at its
//   writer's end, or by a newer scan) is closed without it, at what the
//   library's own close costs (close_cost), whatever the file holds.
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/h5/file.hpp"
#include "kel/h5/handle.hpp"

namespace kel::h5 {

class FileWatch;

// The file takes no more writes: a write failed for a reason of the system
// (a full disk), or the file was removed, moved, replaced or cut under the
// writer. what() says why; after a close, what the file holds.
struct Stopped : Error {
    using Error::Error;
};

class WrittenFile {
public:
    using Clock = std::chrono::steady_clock;

    // Creates a new file at `path`. An existing file is never overwritten: the
    // file then takes the first free name of name_1.ext, name_2.ext, ...,
    // which path() gives. A create that fails leaves no file (Mode::CreateNextFree).
    explicit WrittenFile(const std::string& path);
    // Closes the file when still open; a failure is not told (close first to hear it).
    ~WrittenFile();
    WrittenFile(const WrittenFile&) = delete;
    WrittenFile& operator=(const WrittenFile&) = delete;

    // The path of the file really written.
    const std::string& path() const { return file_.path(); }
    hid_t id() const { return file_.id(); }
    bool is_open() const { return file_.is_open(); }
    // Whether the file takes no more writes (see Stopped).
    bool stopped() const { return !stopped_.empty(); }

    // Before a write: the file is open (Error naming `operation` otherwise),
    // takes writes and is still in place (Stopped otherwise).
    void guard(const std::string& operation);
    // A write the system refused: the file takes no more writes from now on.
    void stop(const IoError& refused) {
        if (stopped_.empty()) stopped_ = refused.what();
    }
    // Why the file takes no more writes; empty while it does.
    const std::string& stop_reason() const { return stopped_; }
    // Runs `write` (calls that write to the file) after guard; a write the
    // system refuses stops the file and throws Stopped.
    template <typename Write>
    decltype(auto) write(const std::string& operation, Write&& write) {
        guard(operation);
        try {
            return write();
        } catch (const IoError& e) {
            stop(e);
            throw Stopped(stopped_);
        }
    }
    // Marks that rows were appended since the last flush: the flush that
    // follows keeps one more append.
    void appended() { unflushed_ = true; }
    // Appends flushed to the file so far.
    std::size_t kept() const { return kept_; }
    // Writes what the file holds so far to the disk (its metadata and the
    // rows still cached), so that those rows stay readable whatever follows.
    void flush();
    // Closes the file: flushes it (unless stopped), seals it when stopped,
    // runs `close_objects` (which closes every dataset the writer holds open
    // in the file), then closes the file. Closing a closed file does nothing.
    // A stopped file throws Stopped with what a read back of it finds (until
    // `read_back_by`): that it is readable and holds the rows of the flushed
    // appends before (every object in it reads, and every dataset holds the
    // rows flushed to it), or which parts do not read, the rows before among
    // them or not, or that it does not open, or that it was lost. A file
    // that took every write and does not read back whole after the close
    // (each of `datasets` with the extent it had) throws Stopped saying why. A read back still going at `read_back_by` gives up: the
    // file is closed but not known to be whole, and Error says so. Another
    // failure is thrown after everything is closed.
    void close(const std::vector<std::string>& datasets = {}, const std::function<void()>& close_objects = {},
               Clock::time_point read_back_by = Clock::time_point::max());
    // Closes the file as close does, without reading it back: for a file
    // whose scan gets no answer, which nobody is told is whole. After its
    // flush the file is sealed: the library's own last writes at the close
    // stay in memory, so that the close needs nothing more of the disk (a
    // slow one included), and the file keeps what the flush wrote. A stopped
    // file still throws Stopped saying why; it is not read back.
    void close_unread(const std::function<void()>& close_objects = {});
    // What close_unread is expected to take now: when something was written
    // since the last flush, a flush as the file's flush takes of late: the
    // median of its last kRecentFlushes, so that one write a filesystem held
    // for a moment long past does not count and a disk that stays slow does,
    // or the last one when that took longer (a disk turned slow); and the
    // library's eviction of its metadata cache, reserved per entry the cache
    // holds.
    Clock::duration close_cost() const;
    // Closes the file and removes it: for a scan whose start failed, which
    // leaves no file behind. Returns what failed on the way (empty when
    // nothing; a file that stopped taking writes is no failure here).
    std::string discard(const std::function<void()>& close_objects = {});

private:
    // The flushes close_cost looks at.
    static constexpr std::size_t kRecentFlushes = 9;
    // Looks whether the file is still in place; stops it when it is not.
    void look();
    // What a stopped file holds, told at its close: what a read back until
    // `read_back_by` finds, or nothing of it without one.
    std::string stopped_text(std::optional<Clock::time_point> read_back_by) const;
    // Notes the rows of every dataset open in the file, all on the disk now.
    void note_flushed_rows();
    // close and close_unread: the file read back until `read_back_by`, or not at all.
    void close_file(const std::vector<std::string>& datasets, const std::function<void()>& close_objects,
                    std::optional<Clock::time_point> read_back_by);

    File file_;
    std::unique_ptr<FileWatch> watch_;
    std::string stopped_;     // why the file takes no more writes; empty while it does
    bool lost_ = false;       // removed, moved, replaced or cut under the writer
    std::size_t kept_ = 0;    // appends flushed to the file
    std::map<std::string, std::size_t> flushed_rows_;  // by dataset: the rows on the disk at the last flush
    bool unflushed_ = false;  // appends since the last flush
    bool written_ = false;    // writes (guarded) since the last flush
    std::array<Clock::duration, kRecentFlushes> recent_flushes_{};  // the times of the last flushes, in turn
    std::size_t flushes_ = 0;                                        // flushes so far
};

}  // namespace kel::h5
