#pragma once
// SWMRCountMulti: follows one dataset in each of several HDF5 files written
// in SWMR mode, up to a given number of frames, and hands out their frames
// batch by batch, the same frames of every file together.
//
// Each file entry is a list [path, dataset, dimensions, shape, dtype]:
// `shape` is the dataset's shape with the frame count first; the rest of it
// is the frame shape. The dimensions are taken from `shape` (position 2 is
// not read: its writers fill it differently). A file may appear, and switch
// to SWMR writing, after the reader was made. Once a file is open its
// element type and frame shape are checked against the entry.
//
// A batch is the pair [name, doc]:
//   name  the list of the doc's keys, "data1", "data2", ..., one per file in
//         entry order;
//   doc   a record holding, under each key, that file's frames as one array
//         of shape [n, frame shape...] in the file's element type, n frames
//         present in every file.
// So a storage configuration maps "data1" (found at any depth of a collect
// message) to a dataset of the frame shape, and the storage engine appends
// the [n, ...] array as n entries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel/swmr/dataset_follower.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/swmr/swmr_reader_multi.hpp"
#include "kel/value.hpp"

namespace kel::swmr {

// How long recv() waits while no file gains a frame before it gives up.
inline constexpr std::chrono::milliseconds kDefaultNoProgress{60000};

struct CountEntry {
    std::string path;
    std::string dataset;
    std::vector<std::size_t> frame_shape;
    std::string dtype;  // as the HDF5 layer writes it ("<u4")

    // From [path, dataset, dimensions, shape, dtype]; throws
    // std::invalid_argument for another form, a shape that is not a non-empty
    // list of non-negative integers, or an unknown dtype.
    static CountEntry from(const Value& entry);
};

class SWMRCountMulti {
public:
    // Checks the entries and the count; opens nothing yet. `written_since`:
    // the sweep's start; a file last changed before it is waited for until
    // it is written anew (see DatasetFollower).
    SWMRCountMulti(const Value& filelist, std::int64_t count,
                   std::chrono::nanoseconds poll_interval = kDefaultPollInterval,
                   std::chrono::milliseconds no_progress = kDefaultNoProgress,
                   std::optional<FileTime> written_since = std::nullopt);

    // Waits until frame 0 of every file exists and holds a non-zero element;
    // false when the event was set first (or after close()); true at once
    // for a count of 0. A file whose
    // dtype or frame shape differs from its entry throws std::runtime_error.
    bool waitFirstDataNotZero(const StopFlag& event);
    // The next batch: min(batch, frames left) frames, waited for until they
    // are present in every file. Null once `count` frames were handed out,
    // when the event is set (tested before and while waiting), and after
    // close(). Throws std::invalid_argument for a batch below 1 and
    // std::runtime_error for a file that does not match its entry.
    Value recv_event(const StopFlag& event, std::int64_t batch);
    // The next min(count, frames left) frames, as recv_event, without an
    // event: the wait gives up with std::runtime_error once no file has
    // gained a frame for the no-progress bound. Null at the end.
    Value recv(std::int64_t count = 1);
    // As recv, and the event ends the wait too (tested before and while
    // waiting, within a poll interval): null once it is set.
    Value recv(std::int64_t count, const StopFlag& event);
    // Closes every file; a failing close is reported (after closing the
    // others) by a std::runtime_error naming the file.
    void close();

    const std::vector<CountEntry>& entries() const { return entries_; }
    std::int64_t count() const { return count_; }
    // Frames handed out so far (per file).
    std::int64_t delivered() const { return next_; }

private:
    // Waits until every file holds `need` frames; false when the event was set first.
    bool wait_present(std::size_t need, const StopFlag& event, std::optional<std::chrono::milliseconds> no_progress);
    void check(std::size_t i);
    Value take(std::int64_t n);

    std::vector<CountEntry> entries_;
    std::vector<DatasetFollower> followers_;
    std::vector<bool> checked_;
    List keys_;
    std::int64_t count_;
    std::int64_t next_ = 0;
    std::chrono::nanoseconds interval_;
    std::chrono::milliseconds no_progress_;
    bool closed_ = false;
};

}  // namespace kel::swmr
