// TailReader::run: the reading loop and the placeholder frames.
#include <algorithm>

#include "kel/autoroi/tail_reader.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/logging.hpp"

namespace kel::autoroi {

namespace {

logging::Logger& root() { return logging::getLogger(); }

// Frame i of `a` along its first axis, sharing its buffer.
NdArray frame_of(const NdArray& a, std::size_t i) {
    // Bytes per frame are the array's bytes over its first-axis length: shape (10, 512, 512) of
    // 2-byte elements gives 5,242,880 / 10 = 524,288, so frame 3 starts at byte 1,572,864.
    std::size_t bytes = a.nbytes() / a.shape()[0];
    std::vector<std::size_t> shape(a.shape().begin() + 1, a.shape().end());
    return NdArray(a.dtype(), std::move(shape), a.buffer().slice(i * bytes, bytes));
}

// The placeholder has the frame's dtype and shape but its own zeroed buffer, not a slice of the
// read data.
NdArray zeros_like(const NdArray& frame) {
    return NdArray(frame.dtype(), frame.shape(), Buffer::adopt(std::string(frame.nbytes(), '\0')));
}

// An absent or negative count is taken as 0.
std::int64_t at_least_zero(const std::optional<std::int64_t>& n) { return n ? std::max<std::int64_t>(*n, 0) : 0; }

}  // namespace

Value TailReader::frame_message(std::int64_t batch_id, const Value& arrays, std::size_t i) const {
    Value m = message("detector_scan_collect");
    Map& map = m.as_map();
    map.set("batch_id", batch_id);
    // Only as many keys as there are both names and arrays are set; each key gets frame i of its
    // own array.
    const std::size_t keys = std::min(docname.size(), arrays.size());
    for (std::size_t k = 0; k < keys; ++k) map.set(docname[k], frame_of(arrays.at(k).as_array(), i));
    return m;
}

Value TailReader::placeholder(std::int64_t batch_id) const {
    Value m = message("detector_scan_collect");
    Map& map = m.as_map();
    map.set("batch_id", batch_id);
    // Each file's placeholder is shaped like that file's own frames.
    for (std::size_t k = 0; k < docname.size(); ++k) {
        // When there are more names than first-read arrays, the last zero frame is reused for the
        // rest.
        map.set(docname[k], zero_frames_[std::min(k, zero_frames_.size() - 1)]);
    }
    return m;
}

void TailReader::send_logged(const Value& record) {
    // output counts the record as produced before any debug line.
    output(record);
    if (root().is_enabled_for(logging::DEBUG)) root().debug(name + " is sending " + repr(record));
}

void TailReader::run() {
    // previous_ended is false only when the node's end came while waiting for the held reader.
    if (!previous_ended()) return;  // the node ended before this scan could start
    try {
        read_and_send();
    } catch (const std::exception& e) {
        root().error(name + " reader failed: " + e.what());
        fail(e.what());
    } catch (...) {
        root().error(name + " reader failed");
        fail("the reader failed");
    }
    try {
        // A stop goes out only after a start did, so an output never sees a stop without a start;
        // otherwise the files and outputs are just closed.
        if (start_sent_) {
            finish();
        } else {
            close_reader();
            closeWorker();
        }
    } catch (const std::exception& e) {
        root().error(name + " ending the scan failed: " + e.what());
    }
}

void TailReader::read_and_send() {
    const bool debug = root().is_enabled_for(logging::DEBUG);
    // The reader of the files is made on this thread, at the sweep's receive time.
    c = std::make_unique<swmr::SWMRReaderMulti>(filelist, settings.poll_interval, sweep_start);
    // Start and stop plus leading, real and trailing frames: frame_count 100 with 2 leading and 3
    // trailing plans 2 + 2 + 100 + 3 = 107 messages.
    planned_ = 2 + static_cast<std::uint64_t>(at_least_zero(frame_count_start) + std::max<std::int64_t>(frame_count, 0) +
                                              at_least_zero(frame_count_end));
    paced.reserve(outputs_info.size());
    for (const OutputAddress& o : outputs_info) {
        // k is the index this output gets in every per-output vector, captured by its callbacks.
        const std::size_t k = outputs.size();
        outputs.push_back(std::make_unique<Worker>(DEALER, o.ip, o.port, true, nullptr, std::nullopt,
                                                   paced_output_options()));
        paced.emplace_back(*outputs.back(), [this, k] { return abandoning(k); });
        paced.back().report_as(name, root(), [this, k] {
            // While reading, the total is the planned count unless more were produced; once
            // finishing, it is what was produced.
            const std::uint64_t whole = finishing_ ? produced_ : std::max(planned_, produced_);
            return "scan " + repr(scan_id) + ": " + std::to_string(whole - std::min(whole, paced[k].sent())) +
                   " of its " + std::to_string(whole) + " messages not yet sent" +
                   (finishing_ ? std::string() : ", reading the files paused");
        });
        given_up_.push_back(false);
        acked_.push_back(false);
        last_handed_.push_back(std::chrono::steady_clock::time_point{});
    }

    Value start = message("detector_scan_start");
    // Set before sending, so that even a start whose send throws ends in finish and a stop.
    start_sent_ = true;
    send_logged(start);
    call_back(callbacks.collect_start, "collect_start", start);
    if (debug) root().debug("kel fly batch size " + std::to_string(batch));

    std::int64_t batch_id = 0;
    if (equals_true(junk_frame_check)) {
        if (debug) root().debug("before wait zero frame");
        c->waitFirstDataNotZero(*stop_event);
        if (debug) root().debug("after wait zero frame");
    } else if (debug) {
        root().debug("not wait zero frame");
    }

    bool first = true;
    while (!stop_event->is_set()) {
        // A null result ends the reading after the trailing placeholders; an empty list below ends
        // it without them.
        Value arrays = c->read_chunks_event(*stop_event);
        if (arrays.is_null()) {
            std::int64_t trailing = at_least_zero(frame_count_end);
            // No chunk was read, so there is no shape to give the placeholders.
            if (trailing > 0 && zero_frames_.empty()) {
                root().warning(name + ": no frame was read, so the " + std::to_string(trailing) +
                               " trailing placeholder frames have no shape and are not sent");
                trailing = 0;
            }
            for (std::int64_t n = 0; n < trailing; ++n) {
                if (debug) {
                    root().debug(name + " is sending the " + std::to_string(batch_id) + "th batch to the gui");
                }
                send_logged(placeholder(batch_id++));
            }
            break;
        }
        if (arrays.size() == 0) break;
        // A chunk sends at most batch frames and no more than its shortest array holds: batch 10
        // with arrays of 8 and 6 frames sends 6.
        std::size_t frames = static_cast<std::size_t>(batch);
        for (const Value& a : arrays.as_list()) frames = std::min(frames, a.as_array().shape().at(0));
        if (first) {
            // The first chunk fixes the placeholder shapes; the leading placeholders go before its
            // frames, taking batch_id 0 and up.
            for (const Value& a : arrays.as_list()) zero_frames_.push_back(zeros_like(frame_of(a.as_array(), 0)));
            for (std::int64_t n = at_least_zero(frame_count_start); n > 0; --n) send_logged(placeholder(batch_id++));
        }
        Value last;
        for (std::size_t i = 0; i < frames; ++i) {
            // Every frame of a chunk carries the same batch_id, while each placeholder takes its
            // own.
            last = frame_message(batch_id, arrays, i);
            send_logged(last);
        }
        // Only the chunk's last frame message goes to the collect callback.
        if (!last.is_null()) call_back(callbacks.collect_collect, "collect_collect", last);
        ++batch_id;
        first = false;
    }
}

}  // namespace kel::autoroi
