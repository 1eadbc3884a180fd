#pragma once
// DatasetFollower: one dataset of one HDF5 file that another process writes
// in SWMR mode, followed along its first axis (one frame per index).
//
// The file is opened for SWMR reading on demand, retried every poll interval
// while it is missing, not yet switched to SWMR writing, or lacks the
// dataset. The frame count is the first-axis extent after a refresh of the
// dataset's metadata, polled at the same interval. Every wait returns as soon
// as the stop flag is set.
//
// A follower told when its sweep started takes a file whose last change is
// older than that start for one an earlier scan left under the same name: it
// waits for the file to be written anew (one WARNING), as for a file that
// does not exist yet. The file is read without HDF5 file locking, so a
// reader polling for it never makes the writer's creation of it fail.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kel/h5/file.hpp"
#include "kel/swmr/file_clock.hpp"
#include "kel/swmr/stop_flag.hpp"
#include "kel/value.hpp"

namespace kel::swmr {

class DatasetFollower {
public:
    // `written_since`: the sweep's start (file_clock_now() when it began);
    // nothing takes any file as it is.
    DatasetFollower(std::string path, std::string dataset, std::chrono::nanoseconds poll_interval,
                    std::optional<FileTime> written_since = std::nullopt);

    const std::string& path() const { return path_; }
    const std::string& dataset() const { return dataset_; }
    bool is_open() const { return dataset_handle_.valid(); }

    // Opens the file and the dataset, retrying until they can be opened;
    // false when the flag was set first. A dataset that cannot hold frames
    // (a scalar, a type without a dtype text) throws h5::Error.
    bool open(const StopFlag& flag);
    // Frames in the dataset now (refreshes its metadata first). Needs open().
    std::size_t frames();
    // Frames in the dataset now, opening it first when needed (one try, no
    // wait); 0 while the file or dataset cannot be opened yet.
    std::size_t frames_present();
    // Waits (opening first when needed) until the dataset holds at least `n`
    // frames; false when the flag was set first.
    bool wait_frames(std::size_t n, const StopFlag& flag);
    // Frames [first, first + count) as one array of shape (count, frame shape...),
    // in the dataset's own element type. Needs those frames to exist.
    NdArray read(std::size_t first, std::size_t count);
    // Waits until frame 0 exists and holds a non-zero element (it is read
    // afresh at every poll, since a writer may rewrite it); false when the
    // flag was set first.
    bool wait_first_not_zero(const StopFlag& flag);

    const std::string& dtype() const { return dtype_; }
    const std::vector<std::size_t>& frame_shape() const { return frame_shape_; }
    // Closes the dataset and the file; idempotent; a failing close throws.
    void close();

private:
    bool try_open();
    // True when the file was last changed before the sweep started (WARNING once).
    bool stale();

    std::string path_;
    std::string dataset_;
    std::chrono::nanoseconds interval_;
    std::optional<FileTime> written_since_;
    bool stale_told_ = false;
    h5::File file_;
    h5::Handle dataset_handle_;
    h5::Handle mem_type_;
    std::string dtype_;
    std::vector<std::size_t> frame_shape_;
    std::size_t frame_bytes_ = 0;
};

// Closes every follower; the failures, after all were closed, as one
// std::runtime_error naming each file.
void close_all(std::vector<DatasetFollower>& followers);

}  // namespace kel::swmr
