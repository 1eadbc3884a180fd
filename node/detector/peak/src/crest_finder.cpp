#include "kel/peak/crest_finder.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <optional>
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

// The JSON object a frame holds; null for every other frame (raw bytes, an
// empty frame, JSON of another kind). Only a frame that opens with '{' is parsed.
Value record_in(const zmq::message_t& frame) {
    const std::string_view text = text_of(frame);
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return Value();
    try {
        Value v = loads_json(text);
        return v.is_map() ? v : Value();
    } catch (const std::exception&) {
        return Value();
    }
}

// A record that opens a scan, rather than one that describes an image.
bool opens_scan(const Value& record) {
    return record.get("type") == Value("detector_scan_start") || (!record.contains("shape") && !record.contains("dtype"));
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
    set_option(worker_input, zmq::sockopt::rcvhwm, kInputQueueFrames);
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
            const int ready = poll_sockets(&item, 1, std::chrono::milliseconds(200));  // a signal ends the wait
            if (stop->load()) return false;
            if (ready <= 0) continue;
        }
        if (recv_part(worker_input, frame)) return true;
    }
}

CrestFinder::ImageMeta CrestFinder::meta_of(const zmq::message_t& meta_frame) {
    const Value meta = loads_json(text_of(meta_frame));
    if (!meta.is_map()) throw std::invalid_argument("meta frame is " + std::string(meta.kind_name()) + ", not a JSON object");
    ImageMeta m{meta.at("shape"), meta.at("dtype"), {}, 0};
    if (!m.dtype.is_text()) throw std::invalid_argument("meta `dtype` " + repr(m.dtype) + " is not a text");
    m.dims = shape_of(m.shape);
    const std::size_t elements = shape_product(m.dims), itemsize = DType::parse(m.dtype.as_text()).itemsize;
    if (itemsize != 0 && elements > std::numeric_limits<std::size_t>::max() / itemsize)
        throw std::invalid_argument("meta `shape` " + repr(m.shape) + " holds more bytes than can be addressed");
    m.bytes = elements * itemsize;
    return m;
}

Value CrestFinder::collect(const Value& start, std::int64_t index, const ImageMeta& meta, zmq::message_t&& image) const {
    // The received frame becomes the array's buffer: no copy, no byte swap.
    NdArray peak(meta.dtype.as_text(), meta.dims, adopt_message(std::move(image)));

    Value record = start;
    record["shape"] = meta.shape;
    record["dtype"] = meta.dtype;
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
    flush_deadline_ = end_deadline();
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
    // A frame that came where the sequence expected another kind: read again
    // as what opens the next sequence (an image's meta frame or a scan's start).
    std::optional<zmq::message_t> afresh;
    auto next = [&](zmq::message_t& into) {
        if (!afresh) return receive(into, stop);
        into = std::move(*afresh);
        afresh.reset();
        return true;
    };
    Scan scan;  // the scan at hand, which finish() may still name
    bool going = true;
    while (going && next(frame)) {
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
        std::int64_t sent = 0;  // images handed over
        // A record where image `index` expected `where`: a start ends the scan
        // at hand (true), a meta frame drops the image and opens the next one.
        // Either way one ERROR names the scan and what was dropped.
        auto out_of_place = [&](zmq::message_t& frame_at, const Value& record, std::int64_t index,
                                const std::string& where, const std::string& received) {
            const std::string image = "image " + std::to_string(index);
            if (opens_scan(record)) {
                log.error(name + ": " + scan.label + " cut short: a start frame came where " + image + " of " +
                          std::to_string(count) + " expected " + where + "; dropped: " + image + received + " and the " +
                          std::to_string(count - index - 1) + " images after it; the scan stops with " +
                          std::to_string(sent) + " images, and the frame opens the next scan");
                afresh = std::move(frame_at);
                return true;
            }
            const bool last = index + 1 >= count;
            const std::string then = last ? std::string("it follows the scan's last image and is dropped too")
                                          : "it is read as the meta frame of image " + std::to_string(index + 1);
            log.error(name + ": " + image + " of " + scan.label + " dropped" + received +
                      ": a meta frame came where it expected " + where + "; " + then);
            if (!last) afresh = std::move(frame_at);
            return false;
        };
        for (std::int64_t index = 0; going && index < count; ++index) {
            if (!next(meta)) {
                going = false;
                break;
            }
            if (const Value r = record_in(meta); !r.is_null() && opens_scan(r)) {
                out_of_place(meta, r, index, "its meta frame", "");
                break;
            }
            std::optional<ImageMeta> m;
            std::string unusable;
            try {
                m = meta_of(meta);
            } catch (const std::exception& e) {
                unusable = e.what();
            }
            if (!receive(image, stop)) {
                going = false;
                break;
            }
            if (!m || image.size() != m->bytes) {
                // Raw data of another length: a record there is out of place;
                // any other frame is the image's bytes, cut or padded.
                if (const Value r = record_in(image); !r.is_null()) {
                    if (out_of_place(image, r, index, "its raw data", " (its meta frame received)")) break;
                    continue;
                }
            }
            if (!receive(empty, stop)) {
                going = false;
                break;
            }
            if (const Value r = record_in(empty); !r.is_null()) {
                if (out_of_place(empty, r, index, "its empty frame", " (its meta frame and raw data received)")) break;
                continue;
            }
            try {
                if (!m) throw std::invalid_argument(unusable);
                going = send(scan, collect(start, index, *m, std::move(image)), "", images - index + 1);
                ++sent;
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
