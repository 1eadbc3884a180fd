/*
 * Reads a fixed number of frames in step from several SWMR datasets, with one DatasetFollower per
 * file entry. Each entry is parsed from a five-item list. The first time a follower is seen open,
 * its dtype and frame shape are checked once against the entry. recv and recv_event wait until
 * every follower holds enough frames. Then take reads the same frame range from each follower and
 * advances the shared cursor next_. recv applies the no-progress bound; recv_event waits only on
 * its event.
 */
#include "kel/swmr/swmr_count_multi.hpp"

#include <algorithm>
#include <stdexcept>

#include "kel/h5/types.hpp"

namespace kel::swmr {

namespace {

std::string dims_text(const std::vector<std::size_t>& dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    // A single dimension gets a trailing comma: {3} prints "(3,)", while {2, 4} prints "(2, 4)".
    return out + (dims.size() == 1 ? ",)" : ")");
}

std::vector<CountEntry> entries_of(const Value& filelist) {
    if (!filelist.is_list()) throw std::invalid_argument("the SWMR file list is not a list: " + repr(filelist));
    std::vector<CountEntry> out;
    for (const Value& e : filelist.as_list()) out.push_back(CountEntry::from(e));
    return out;
}

}  // namespace

CountEntry CountEntry::from(const Value& entry) {
    if (!entry.is_list() || entry.size() != 5) {
        throw std::invalid_argument("an SWMR file entry is [path, dataset, dimensions, shape, dtype], not " +
                                    repr(entry));
    }
    const List& e = entry.as_list();
    if (!e[0].is_text() || !e[1].is_text() || !e[4].is_text()) {
        throw std::invalid_argument("SWMR file entry " + repr(entry) + ": path, dataset and dtype must be texts");
    }
    const Value& shape = e[3];
    if (!shape.is_list() || shape.size() == 0) {
        throw std::invalid_argument("SWMR file entry " + repr(entry) + ": shape is not a non-empty list");
    }
    CountEntry out{e[0].as_text(), e[1].as_text(), {}, {}};
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const Value& d = shape.at(i);
        if (!d.is_int() || d.as_int() < 0) {
            throw std::invalid_argument("SWMR file entry " + repr(entry) + ": shape holds " + repr(d) +
                                        ", not a count");
        }
        // The first dimension is the frame count and is only validated; shape [10, 2, 3] keeps
        // frame_shape {2, 3}.
        if (i > 0) out.frame_shape.push_back(static_cast<std::size_t>(d.as_int()));
    }
    try {
        // Errors in the dtype name are rethrown as invalid_argument, with the whole entry in the
        // message.
        out.dtype = h5::dtype_from_name(e[4].as_text());
    } catch (const std::exception& x) {
        throw std::invalid_argument("SWMR file entry " + repr(entry) + ": " + x.what());
    }
    return out;
}

SWMRCountMulti::SWMRCountMulti(const Value& filelist, std::int64_t count, std::chrono::nanoseconds poll_interval,
                               std::chrono::milliseconds no_progress, std::optional<FileTime> written_since)
    : entries_(entries_of(filelist)), count_(count), interval_(poll_interval), no_progress_(no_progress) {
    if (count < 0) throw std::invalid_argument("frame count " + std::to_string(count) + " is negative");
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        followers_.emplace_back(entries_[i].path, entries_[i].dataset, poll_interval, written_since);
        // Keys count from one, so the first entry's frames go under "data1".
        keys_.push_back("data" + std::to_string(i + 1));
    }
    checked_.assign(entries_.size(), false);
}

void SWMRCountMulti::check(std::size_t i) {
    // Each follower is checked only once, and only after it is open, because its dtype and shape
    // are known only then; before that, every call returns at once.
    if (checked_[i] || !followers_[i].is_open()) return;
    const CountEntry& e = entries_[i];
    const DatasetFollower& f = followers_[i];
    const std::string what = "dataset '" + e.dataset + "' of '" + e.path + "'";
    if (f.dtype() != e.dtype) {
        throw std::runtime_error(what + " holds " + f.dtype() + " elements, the settings say " + e.dtype);
    }
    if (f.frame_shape() != e.frame_shape) {
        throw std::runtime_error(what + " holds frames of shape " + dims_text(f.frame_shape()) +
                                 ", the settings say " + dims_text(e.frame_shape));
    }
    checked_[i] = true;
}

bool SWMRCountMulti::waitFirstDataNotZero(const StopFlag& event) {
    if (closed_) return false;
    if (count_ == 0) return true;  // a scan of no frames has no first frame to wait for
    for (std::size_t i = 0; i < followers_.size(); ++i) {
        // Followers are opened and checked in entry order; a failed open or a stopped wait returns
        // false and leaves the later followers untouched.
        if (!followers_[i].open(event)) return false;
        check(i);
        if (!followers_[i].wait_first_not_zero(event)) return false;
    }
    return true;
}

bool SWMRCountMulti::wait_present(std::size_t need, const StopFlag& event,
                                  std::optional<std::chrono::milliseconds> no_progress) {
    std::size_t seen = 0;
    auto progress_at = std::chrono::steady_clock::now();
    for (;;) {
        if (event.is_set()) return false;
        bool ready = true;
        std::size_t total = 0;
        for (std::size_t i = 0; i < followers_.size(); ++i) {
            const std::size_t n = followers_[i].frames_present();
            // Checking on every poll validates a follower as soon as it reports open, before take
            // reads from it.
            check(i);
            total += n;
            // Readiness needs each follower, not the total, to reach need; the total only measures
            // progress.
            if (n < need) ready = false;
        }
        if (ready) return true;
        const auto now = std::chrono::steady_clock::now();
        // Any change in the summed count restarts the no-progress timer; with a 5000 ms bound,
        // totals stuck at 7 for 5 s throw.
        if (total != seen) {
            seen = total;
            progress_at = now;
        } else if (no_progress && now - progress_at >= *no_progress) {
            throw std::runtime_error("no SWMR file gained a frame for " + std::to_string(no_progress->count()) +
                                     " ms while waiting for frame " + std::to_string(need) + " of " +
                                     std::to_string(count_));
        }
        // wait_for returns true when the event is set during the interval, which ends the wait
        // with false.
        if (event.wait_for(interval_)) return false;
    }
}

Value SWMRCountMulti::take(std::int64_t n) {
    Map doc;
    for (std::size_t i = 0; i < followers_.size(); ++i) {
        // The same range, from next_ for n frames, is read from every follower, so the files stay
        // aligned frame for frame.
        doc.set(keys_.at(i).as_text(),
                followers_[i].read(static_cast<std::size_t>(next_), static_cast<std::size_t>(n)));
    }
    next_ += n;
    // The result pairs the key list with the record, e.g. [["data1", "data2"], {data1: frames,
    // data2: frames}].
    return List{keys_, std::move(doc)};
}

Value SWMRCountMulti::recv_event(const StopFlag& event, std::int64_t batch) {
    if (batch < 1) throw std::invalid_argument("batch " + std::to_string(batch) + " is below 1");
    if (closed_ || entries_.empty() || next_ >= count_ || event.is_set()) return nullptr;
    // The last batch is cut to what remains: count_ 10, next_ 8 and batch 5 give n = 2, so the
    // wait is for 10 frames per follower.
    const std::int64_t n = std::min(batch, count_ - next_);
    if (!wait_present(static_cast<std::size_t>(next_ + n), event, std::nullopt)) return nullptr;
    return take(n);
}

Value SWMRCountMulti::recv(std::int64_t count) {
    const ThreadStopFlag never;  // only the no-progress bound ends this wait
    return recv(count, never);
}

Value SWMRCountMulti::recv(std::int64_t count, const StopFlag& event) {
    if (count < 1) throw std::invalid_argument("count " + std::to_string(count) + " is below 1");
    // Null means nothing more is coming: all count_ frames taken, closed, no entries, or already
    // stopped.
    if (closed_ || entries_.empty() || next_ >= count_ || event.is_set()) return nullptr;
    const std::int64_t n = std::min(count, count_ - next_);
    if (!wait_present(static_cast<std::size_t>(next_ + n), event, no_progress_)) return nullptr;
    return take(n);
}

void SWMRCountMulti::close() {
    // Setting closed_ first makes later receives return null and waits return false.
    closed_ = true;
    close_all(followers_);
}

}  // namespace kel::swmr
