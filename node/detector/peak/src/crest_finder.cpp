#include "kel/peak/crest_finder.hpp"

#include <iostream>
#include <stdexcept>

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
    worker_input.bind(Worker::address(ip, port));
    worker_output = std::make_unique<Worker>(DEALER, outputs_.front().ip, Value(outputs_.front().port), true, nullptr,
                                             std::nullopt, Worker::Options{{ZMQ_SNDHWM, kOutputQueueMessages}});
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

void CrestFinder::send(const Value& record, const char* what) {
    std::cout << what << repr(record) << std::endl;
    worker_output->send_dumps(record);
}

void CrestFinder::run(const std::atomic<bool>* stop) {
    auto& log = logging::getLogger();
    std::cout << "Listening on " << Worker::address(ip, port) << "..." << std::endl;
    zmq::message_t frame, meta, image, empty;
    while (receive(frame, stop)) {
        Value start;
        std::int64_t count = 0;
        try {
            start = loads_json(text_of(frame));
            count = frame_count_of(start);
        } catch (const std::exception& e) {
            log.error(name + ": start frame dropped: " + e.what());
            continue;
        }
        try {
            send(start, "msg_start: ");
        } catch (const std::exception& e) {
            log.error(name + ": start not sent: " + e.what());
        }
        for (std::int64_t index = 0; index < count; ++index) {
            // Always the three frames of the image, so a bad one keeps the framing.
            if (!receive(meta, stop) || !receive(image, stop) || !receive(empty, stop)) return;
            try {
                send(collect(start, index, meta, std::move(image)), "");
            } catch (const std::exception& e) {
                log.error(name + ": image " + std::to_string(index) + " of scan dropped: " + e.what());
            }
        }
        start["type"] = "detector_scan_stop";
        try {
            send(start, "");
        } catch (const std::exception& e) {
            log.error(name + ": stop not sent: " + e.what());
        }
    }
}

}  // namespace kel::peak
