#include "kel/peak/crest_finder.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "kel/codec.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "kel/shape_text.hpp"

namespace kel::peak {

namespace {

std::string_view text_of(const zmq::message_t& frame) { return {static_cast<const char*>(frame.data()), frame.size()}; }

// The array's dimension lengths from the meta frame's `shape` list.
std::vector<std::size_t> shape_of(const Value& shape) {
    if (!shape.is_list()) throw std::invalid_argument("meta `shape` is " + std::string(shape.kind_name()) + ", not a list");
    std::vector<std::size_t> out;
    for (const Value& n : shape.as_list()) {
        if (!n.is_int() || n.as_int() < 0)
            throw std::invalid_argument("meta `shape` " + repr(shape) + " holds a length that is no count");
        out.push_back(static_cast<std::size_t>(n.as_int()));
    }
    shape_product(out);  // throws on overflow
    return out;
}

}  // namespace

std::int64_t frame_count_of(const Value& start) {
    if (!start.is_map()) throw std::invalid_argument("start frame is " + std::string(start.kind_name()) + ", not a JSON object");
    const Value& count = start.get("frame_count");
    if (count.is_null()) return 0;
    if (!count.is_int()) throw std::invalid_argument("start `frame_count` " + repr(count) + " is not an integer");
    return count.as_int();
}

CrestFinder::CrestFinder(std::string ip_, std::int64_t port_, std::string name_, std::int64_t /*batch*/,
                         std::vector<InputAddress> outputs_)
    : ip(std::move(ip_)), port(port_), name(std::move(name_)), context(1), worker_input(context, zmq::socket_type::pull) {
    if (outputs_.empty()) throw std::invalid_argument("no output address given");
    // Images are megabytes each: bounded queues keep the node's memory flat
    // when the producer is ahead or the receiver slow (each side then waits).
    worker_input.set(zmq::sockopt::rcvhwm, kInputQueueFrames);
    bind_at(worker_input, Worker::address(ip, port));
    worker_output = std::make_unique<Worker>(DEALER, outputs_.front().ip, Value(outputs_.front().port), true, nullptr,
                                             std::nullopt, paced_output_options());
    paced_ = std::make_unique<PacedOutput>(*worker_output, [this] {
        // While flushing at the end the stop is already set: the flush time rules.
        if (flush_deadline_) return std::chrono::steady_clock::now() >= *flush_deadline_;
        return stop_ && stop_->load();
    });
    paced_->report_as(name, logging::getLogger(), [this] {
        if (!current_) return std::string("the messages handed over");
        return current_->label + ": " + std::to_string(current_->left) +
               " messages not yet sent, reading from the producer paused";
    });
    setproctitle(name);
    outputs = std::move(outputs_);
}

bool CrestFinder::receive(zmq::message_t& frame, const std::atomic<bool>* stop) {
    while (true) {
        if (stop) {
            zmq::pollitem_t item{static_cast<void*>(worker_input), 0, ZMQ_POLLIN, 0};
            int ready = 0;
            try {
                ready = zmq::poll(&item, 1, std::chrono::milliseconds(200));
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) throw;
            }
            if (stop->load()) return false;
            if (ready == 0) continue;
        }
        try {
            if (worker_input.recv(frame)) return true;
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
            if (stop && stop->load()) return false;
        }
    }
}

Value CrestFinder::collect(const Value& start, std::int64_t index, const zmq::message_t& meta_frame,
                           zmq::message_t&& image) const {
    Value meta = loads_json(text_of(meta_frame));
    if (!meta.is_map()) throw std::invalid_argument("meta frame is " + std::string(meta.kind_name()) + ", not a JSON object");
    const Value& shape = meta.at("shape");
    const Value& dtype = meta.at("dtype");
    if (!dtype.is_text()) throw std::invalid_argument("meta `dtype` " + repr(dtype) + " is not a text");
    // The received frame becomes the array's buffer: no copy, no byte swap.
    NdArray peak(dtype.as_text(), shape_of(shape), adopt_message(std::move(image)));

    Value record = start;
    record["shape"] = shape;
    record["dtype"] = dtype;
    record["type"] = "detector_scan_collect";
    record["index"] = index;
    record["peak"] = std::move(peak);
    return record;
}

bool CrestFinder::send(Scan& scan, const Value& record, const char* what, std::int64_t left) {
    if (scan.gone) return true;
    current_ = &scan;
    scan.left = static_cast<std::uint64_t>(left);
    std::cout << what << repr(record) << std::endl;
    switch (paced_->send(encode(record).share())) {
    case Paced::done:
        scan.left -= 1;
        return true;
    case Paced::gone:
        give_up(scan, paced_->gone_cause());
        return true;
    case Paced::stopped:
        break;
    }
    return false;
}

void CrestFinder::give_up(Scan& scan, const std::string& cause) {
    scan.gone = true;
    paced_->report_given_up(cause, scan.label, paced_->abandon() + scan.left);
    scan.left = 0;
}

void CrestFinder::finish() {
    flush_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_flush_ms());
    const bool out = paced_->drain() == Paced::done;
    // The scan the node ends in: what its receiver did not get is named once.
    if (current_ && !current_->gone && (!out || current_->left > 0)) {
        give_up(*current_, "abandoned by the node's end");
    } else if (!out) {
        paced_->report_given_up("abandoned by the node's end", "the last scan", paced_->abandon());
    }
    current_ = nullptr;
}

void CrestFinder::run(const std::atomic<bool>* stop) {
    stop_ = stop;
    auto& log = logging::getLogger();
    std::cout << "Listening on " << Worker::address(ip, port) << "..." << std::endl;
    zmq::message_t frame, meta, image, empty;
    Scan scan;  // the scan at hand, which finish() may still name
    bool going = true;
    while (going && receive(frame, stop)) {
        Value start;
        std::int64_t count = 0;
        try {
            start = loads_json(text_of(frame));
            count = frame_count_of(start);
        } catch (const std::exception& e) {
            log.error(name + ": start frame dropped: " + e.what());
            continue;
        }
        const Value& scan_id = start.get("scan_id");
        scan = Scan{scan_id.is_null() ? std::string("the scan at hand") : "scan " + repr(scan_id)};
        const std::int64_t images = std::max<std::int64_t>(count, 0);
        try {
            going = send(scan, start, "msg_start: ", images + 2);
        } catch (const std::exception& e) {
            log.error(name + ": start not sent: " + e.what());
        }
        for (std::int64_t index = 0; going && index < count; ++index) {
            // Always the three frames of the image, so a bad one keeps the framing.
            if (!receive(meta, stop) || !receive(image, stop) || !receive(empty, stop)) {
                going = false;
                break;
            }
            try {
                going = send(scan, collect(start, index, meta, std::move(image)), "", images - index + 1);
            } catch (const std::exception& e) {
                log.error(name + ": image " + std::to_string(index) + " of scan dropped: " + e.what());
            }
        }
        if (!going) break;
        start["type"] = "detector_scan_stop";
        try {
            going = send(scan, start, "", 1);
        } catch (const std::exception& e) {
            log.error(name + ": stop not sent: " + e.what());
        }
        if (going) current_ = nullptr;  // the scan is handed over whole
    }
    finish();
    stop_ = nullptr;
}

}  // namespace kel::peak
