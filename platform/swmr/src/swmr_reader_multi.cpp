/*
 * Follows several SWMR datasets and reads them chunk by chunk; each dataset has its own first
 * frame, frame count and batch size. Each entry keeps its own cursor in next_, starting at its
 * first frame. read_chunks_event first waits until every follower holds its next chunk, then reads
 * all of them, so one call yields a list with one chunk per file, in entry order.
 */
#include "kel/swmr/swmr_reader_multi.hpp"

#include <algorithm>
#include <stdexcept>

namespace kel::swmr {

SwmrEntry SwmrEntry::from(const Value& entry) {
    if (!entry.is_list() || entry.size() != 5) {
        throw std::invalid_argument("an SWMR file entry is [path, dataset, first frame, frame count, batch], not " +
                                    repr(entry));
    }
    const List& e = entry.as_list();
    if (!e[0].is_text() || !e[1].is_text() || !e[2].is_int() || !e[3].is_int() || !e[4].is_int()) {
        throw std::invalid_argument("SWMR file entry " + repr(entry) +
                                    ": path and dataset must be texts, first frame, frame count and batch integers");
    }
    // The frame count is not range-checked here; a negative count is read as zero in
    // read_chunks_event.
    SwmrEntry out{e[0].as_text(), e[1].as_text(), e[2].as_int(), e[3].as_int(), e[4].as_int()};
    if (out.batch < 1) {
        throw std::invalid_argument("SWMR file entry " + repr(entry) + ": batch " + std::to_string(out.batch) +
                                    " is below 1");
    }
    if (out.first < 0) throw std::invalid_argument("SWMR file entry " + repr(entry) + ": negative first frame");
    return out;
}

namespace {
std::vector<SwmrEntry> entries_of(const Value& filelist) {
    if (!filelist.is_list()) throw std::invalid_argument("the SWMR file list is not a list: " + repr(filelist));
    std::vector<SwmrEntry> out;
    for (const Value& e : filelist.as_list()) out.push_back(SwmrEntry::from(e));
    return out;
}
}  // namespace

SWMRReaderMulti::SWMRReaderMulti(const Value& filelist, std::chrono::nanoseconds poll_interval,
                                 std::optional<FileTime> written_since)
    : SWMRReaderMulti(entries_of(filelist), poll_interval, written_since) {}

SWMRReaderMulti::SWMRReaderMulti(std::vector<SwmrEntry> entries, std::chrono::nanoseconds poll_interval,
                                 std::optional<FileTime> written_since)
    : entries_(std::move(entries)) {
    for (const SwmrEntry& e : entries_) {
        // Repeats the batch check for entries built directly, without going through
        // SwmrEntry::from.
        if (e.batch < 1) throw std::invalid_argument("SWMR file '" + e.path + "': batch below 1");
        followers_.emplace_back(e.path, e.dataset, poll_interval, written_since);
        next_.push_back(e.first);
    }
}

bool SWMRReaderMulti::waitFirstDataNotZero(const StopFlag& flag) {
    if (closed_) return false;
    for (DatasetFollower& f : followers_) {
        if (!f.wait_first_not_zero(flag)) return false;
    }
    return true;
}

Value SWMRReaderMulti::read_chunks_event(const StopFlag& flag) {
    if (closed_ || entries_.empty()) return nullptr;
    std::vector<std::size_t> counts;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const SwmrEntry& e = entries_[i];
        // Frames left for entry i: first 100, frame_count 50 and next_ 130 leave 20, and with
        // batch 8 the chunk is 8.
        std::int64_t left = e.first + std::max<std::int64_t>(e.frame_count, 0) - next_[i];
        // Once any entry is exhausted, the whole read returns null, even if other entries still
        // have frames.
        if (left <= 0) return nullptr;
        counts.push_back(static_cast<std::size_t>(std::min(left, e.batch)));
    }
    for (std::size_t i = 0; i < followers_.size(); ++i) {
        // Every wait completes before any read, so a stop part-way through advances no cursor.
        if (flag.is_set() || !followers_[i].wait_frames(static_cast<std::size_t>(next_[i]) + counts[i], flag)) {
            return nullptr;
        }
    }
    List batch;
    for (std::size_t i = 0; i < followers_.size(); ++i) {
        batch.push_back(followers_[i].read(static_cast<std::size_t>(next_[i]), counts[i]));
        next_[i] += static_cast<std::int64_t>(counts[i]);
    }
    return batch;
}

void SWMRReaderMulti::close() {
    closed_ = true;
    close_all(followers_);
}

}  // namespace kel::swmr
