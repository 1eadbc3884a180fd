/*
 * Implements DatasetFollower. try_open() makes one attempt to open the file for SWMR reading and
 * then the dataset, and derives from them the dtype, the in-memory type, the frame shape and the
 * bytes per frame. open(), frames_present() and wait_frames() build on it, sleeping on the stop
 * flag for one poll interval between tries. frames() refreshes the dataset's metadata and reads
 * the first-axis extent, and read() selects a hyperslab of whole frames into a byte buffer sized
 * from frame_bytes_. A failure that may pass yields false, while a dataset that cannot hold frames
 * closes the follower and throws.
 */
#include "kel/swmr/dataset_follower.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "kel/h5/types.hpp"
#include "kel/logging.hpp"

namespace kel::swmr {

namespace {

// One entry per axis; an empty result means a scalar dataset.
std::vector<hsize_t> extent_of(hid_t dataset, const std::string& what) {
    h5::Handle space(H5Dget_space(dataset), what);
    int nd = H5Sget_simple_extent_ndims(space);
    if (nd < 0) throw h5::Error(what);
    std::vector<hsize_t> dims(static_cast<std::size_t>(nd));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    return dims;
}

}  // namespace

DatasetFollower::DatasetFollower(std::string path, std::string dataset, std::chrono::nanoseconds poll_interval,
                                 std::optional<FileTime> written_since)
    : path_(std::move(path)), dataset_(std::move(dataset)), interval_(poll_interval), written_since_(written_since) {}

bool DatasetFollower::stale() {
    if (!written_since_) return false;
    const std::optional<FileTime> changed = last_change(path_);
    // A missing mtime, or one at or after the sweep start, counts as fresh; only a file strictly
    // older is stale.
    if (!changed || *changed >= *written_since_) return false;
    if (!stale_told_) {
        stale_told_ = true;
        logging::getLogger().warning("SWMR reader: '" + path_ +
                                     "' was last changed before this sweep started; waiting for it to be written anew");
    }
    return true;
}

bool DatasetFollower::try_open() {
    std::error_code ec;
    // Checked before any HDF5 call, so a missing or stale file costs no open attempt; the
    // error_code keeps exists() from throwing.
    if (!std::filesystem::exists(path_, ec) || stale()) return false;
    try {
        h5::File file(path_, h5::Mode::SwmrRead);
        if (!h5::exists(file.id(), dataset_)) return false;  // the writer makes it before switching to SWMR
        h5::Handle dset(H5Dopen2(file.id(), dataset_.c_str(), H5P_DEFAULT), "opening dataset '" + dataset_ + "'");
        // The handles are stored only after both opens succeed, so a failed try leaves the
        // follower closed and is_open() false.
        file_ = std::move(file);
        dataset_handle_ = std::move(dset);
    } catch (const h5::Error&) {
        return false;  // not yet written in SWMR mode (the writer still holds its lock), or not yet complete
    }
    const std::string what = "dataset '" + dataset_ + "' of '" + path_ + "'";
    h5::Handle type(H5Dget_type(dataset_handle_), "reading the type of " + what);
    auto dims = extent_of(dataset_handle_, "reading the shape of " + what);
    if (dims.empty()) {
        close();
        throw h5::Error(what + " is a scalar and holds no frames");
    }
    try {
        dtype_ = h5::dtype_of_type(type);
        mem_type_ = h5::type_of_dtype(dtype_);
    } catch (const h5::Error& e) {
        close();
        throw h5::Error(what + ": " + e.what());
    }
    // The frame shape is every axis after the first: dims {10, 512, 256} with a 4-byte type give
    // frame shape {512, 256} and 4*512*256 = 524288 bytes per frame.
    frame_shape_.assign(dims.begin() + 1, dims.end());
    frame_bytes_ = H5Tget_size(mem_type_);
    for (std::size_t d : frame_shape_) frame_bytes_ *= d;
    return true;
}

bool DatasetFollower::open(const StopFlag& flag) {
    // The flag is tested before each attempt and waited on for one interval after a failed one, so
    // a set flag ends the loop within one interval.
    while (!is_open()) {
        if (flag.is_set()) return false;
        if (try_open()) break;
        if (flag.wait_for(interval_)) return false;
    }
    return true;
}

std::size_t DatasetFollower::frames() {
    const std::string what = "refreshing dataset '" + dataset_ + "' of '" + path_ + "'";
    h5::check_status(H5Drefresh(dataset_handle_), what);
    return static_cast<std::size_t>(extent_of(dataset_handle_, what).at(0));
}

std::size_t DatasetFollower::frames_present() {
    // A single try with no wait; a file not yet openable reads as 0 frames.
    if (!is_open() && !try_open()) return 0;
    return frames();
}

bool DatasetFollower::wait_frames(std::size_t n, const StopFlag& flag) {
    if (!open(flag)) return false;
    // frames() refreshes on every pass, so frames the writer adds are seen.
    while (frames() < n) {
        if (flag.wait_for(interval_)) return false;
    }
    return true;
}

NdArray DatasetFollower::read(std::size_t first, std::size_t count) {
    const std::string what = "reading frames " + std::to_string(first) + ".." + std::to_string(first + count) +
                             " of dataset '" + dataset_ + "' of '" + path_ + "'";
    h5::Handle space(H5Dget_space(dataset_handle_), what);
    // The start is {first, 0, ...} and the count is {count, frame shape...}, which selects whole
    // frames along the first axis.
    std::vector<hsize_t> start(frame_shape_.size() + 1, 0), dims(frame_shape_.size() + 1, 0);
    start[0] = first;
    dims[0] = count;
    std::copy(frame_shape_.begin(), frame_shape_.end(), dims.begin() + 1);
    h5::check_status(H5Sselect_hyperslab(space, H5S_SELECT_SET, start.data(), nullptr, dims.data(), nullptr), what);
    h5::Handle mem(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), what);
    // Sized count * frame_bytes_ to match the memory dataspace read in mem_type_.
    std::string bytes(count * frame_bytes_, '\0');
    h5::check_status(H5Dread(dataset_handle_, mem_type_, mem, space, H5P_DEFAULT, bytes.data()), what);
    std::vector<std::size_t> shape{count};
    shape.insert(shape.end(), frame_shape_.begin(), frame_shape_.end());
    return NdArray(dtype_, std::move(shape), Buffer::adopt(std::move(bytes)));
}

bool DatasetFollower::wait_first_not_zero(const StopFlag& flag) {
    if (!wait_frames(1, flag)) return false;
    for (;;) {
        NdArray first = read(0, 1);
        auto view = first.buffer().view();
        // Any non-zero byte counts, whatever the element type.
        if (std::any_of(view.begin(), view.end(), [](char c) { return c != 0; })) return true;
        if (flag.wait_for(interval_)) return false;
        // The refresh lets the next read see what the writer has flushed since the last look.
        h5::check_status(H5Drefresh(dataset_handle_), "refreshing dataset '" + dataset_ + "' of '" + path_ + "'");
    }
}

void DatasetFollower::close() {
    // is_open() turns false once dataset_handle_ is reset.
    dataset_handle_.reset();
    mem_type_.reset();
    file_.close();
}

void close_all(std::vector<DatasetFollower>& followers) {
    std::string failures;
    for (DatasetFollower& f : followers) {
        try {
            f.close();
        } catch (const std::exception& e) {
            // Closing goes on past a failure, and the failures are joined with "; " so that one
            // exception names every file that failed.
            failures += (failures.empty() ? "" : "; ") + std::string("closing '") + f.path() + "': " + e.what();
        }
    }
    if (!failures.empty()) throw std::runtime_error(failures);
}

}  // namespace kel::swmr
