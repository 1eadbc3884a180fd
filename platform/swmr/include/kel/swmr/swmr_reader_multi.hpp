#pragma once
// SWMRReaderMulti: follows one dataset in each of several HDF5 files written
// in SWMR mode and hands out their frames batch by batch, the same frames of
// every file together.
//
// Each file entry is a list [path, dataset, first frame, frame count, batch]:
// frames first .. first + frame count - 1 are read, `batch` at a time; the
// last batch holds what is left when the frame count is no multiple of the
// batch. Every blocking call returns when its stop flag is set.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel/swmr/dataset_follower.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/value.hpp"

namespace kel::swmr {

// How often file presence and frame counts are looked at while waiting.
inline constexpr std::chrono::milliseconds kDefaultPollInterval{2};

struct SwmrEntry {
    std::string path;
    std::string dataset;
    std::int64_t first = 0;
    std::int64_t frame_count = 0;
    std::int64_t batch = 1;

    // From [path, dataset, first, frame_count, batch]; throws std::invalid_argument
    // for another form, a negative first frame or count, or a batch below 1.
    static SwmrEntry from(const Value& entry);
};

class SWMRReaderMulti {
public:
    // Checks the entries; opens nothing yet (the files may not exist).
    // `written_since`: the sweep's start; a file last changed before it is
    // waited for until it is written anew (see DatasetFollower).
    explicit SWMRReaderMulti(const Value& filelist, std::chrono::nanoseconds poll_interval = kDefaultPollInterval,
                             std::optional<FileTime> written_since = std::nullopt);
    explicit SWMRReaderMulti(std::vector<SwmrEntry> entries,
                             std::chrono::nanoseconds poll_interval = kDefaultPollInterval,
                             std::optional<FileTime> written_since = std::nullopt);

    // Waits until frame 0 of every file exists and holds a non-zero element;
    // false when the flag was set first.
    bool waitFirstDataNotZero(const StopFlag& flag);
    // The next batch: a list of arrays, one per file in entry order, each of
    // shape (frames, frame shape...). Null once every frame was handed out,
    // when the flag is set while waiting, and after close().
    Value read_chunks_event(const StopFlag& flag);
    // Closes every file; a failing close is reported (after closing the others)
    // by a std::runtime_error naming the file.
    void close();

    const std::vector<SwmrEntry>& entries() const { return entries_; }

private:
    std::vector<SwmrEntry> entries_;
    std::vector<DatasetFollower> followers_;
    std::vector<std::int64_t> next_;  // next frame to hand out, per file
    bool closed_ = false;
};

}  // namespace kel::swmr
