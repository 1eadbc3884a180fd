#include "kel/qo/sensor_node.hpp"

#include <iostream>
#include <stdexcept>

#include "kel/codec.hpp"
#include "kel/json.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "kel/secrets.hpp"
#include "kel/shape_text.hpp"

namespace kel::qo {

namespace {

// Replaces the record's data text under `key` by its array; prints `missing`
// when the text holds no integer.
// The element type is looked at only when the text yields values.
void convert_data(Value& record, const char* key, const char* missing, const Value& dtype,
                  const std::vector<std::int64_t>& shape) {
    Value* data = record.as_map().find(key);
    if (!data) return;
    if (!data->is_text()) throw std::invalid_argument(std::string("`") + key + "` is " + data->kind_name() + ", not a text");
    std::vector<DataInteger> values = parse_integer_list(data->as_text());
    if (values.empty()) {
        std::cout << missing << std::endl;
        return;
    }
    if (!dtype.is_text()) throw std::invalid_argument("`dtype` " + repr(dtype) + " names no element type");
    try {
        *data = array_of(values, dtype.as_text(), shape);
    } catch (const std::exception& e) {
        throw std::invalid_argument(std::string("`") + key + "`: " + e.what());
    }
}

// The received JSON text for the debug line, its secrets masked; a text that
// is no JSON is shown by its size alone, as it may hold anything.
std::string frame_shown(std::string_view frame) {
    try {
        return json_shown(loads_json(frame));
    } catch (const std::exception&) {
        return "<" + std::to_string(frame.size()) + " bytes, not JSON>";
    }
}

}  // namespace

Value convert_frame(std::string_view frame) {
    Value record = loads_json(frame);
    if (!record.is_map()) throw std::invalid_argument("frame is " + std::string(record.kind_name()) + ", not a JSON object");
    Value dtype = record.at("dtype");
    const Value& shape_text = record.at("shape");
    if (!shape_text.is_text())
        throw std::invalid_argument("`shape` is " + std::string(shape_text.kind_name()) + ", not a shape text");
    std::vector<std::int64_t> shape = parse_shape_text(shape_text.as_text());
    convert_data(record, "data1", "Missing 'data1'key", dtype, shape);
    convert_data(record, "data2", "Missing 'data2' key", dtype, shape);
    return record;
}

SensorNode::SensorNode(std::string ip_, std::int64_t port_, std::string name_, std::int64_t /*batch*/,
                       std::vector<InputAddress> outputs_)
    : ip(std::move(ip_)), port(port_), name(std::move(name_)) {
    if (outputs_.empty()) throw std::invalid_argument("no output address given");
    // Frames are large: a bounded input holds the producer back while the
    // consumer takes nothing, instead of taking everything it sends.
    worker_input = std::make_unique<Worker>(PULL, ip, Value(port), true, nullptr, std::nullopt,
                                            Worker::Options{{ZMQ_RCVHWM, kInputQueue}});
    worker_output = std::make_unique<Worker>(DEALER, outputs_.front().ip, Value(outputs_.front().port), true, nullptr,
                                             std::nullopt, paced_output_options());
    paced_ = std::make_unique<PacedOutput>(*worker_output, [this] {
        // While flushing at the end the stop is already set: the flush time rules.
        if (flush_deadline_) return std::chrono::steady_clock::now() >= *flush_deadline_;
        return stop_ && stop_->load();
    });
    paced_->report_as(name, logging::getLogger(),
                      [] { return std::string("its next frame, reading from the producer paused"); });
    setproctitle(name);
    outputs = std::move(outputs_);
}

void SensorNode::run(const std::atomic<bool>* stop) {
    stop_ = stop;
    auto& log = logging::getLogger();
    while (true) {
        if (stop) {
            const bool ready = worker_input->poll_in(200);  // a signal ends the wait
            if (stop->load()) break;
            if (!ready) continue;
        }
        const Bytes frame = worker_input->recv();
        if (log.is_enabled_for(logging::DEBUG)) log.debug(name + ": " + frame_shown(frame.view()));
        Value record;
        try {
            record = convert_frame(frame.view());
        } catch (const std::exception& e) {
            log.error(name + ": frame dropped: " + e.what());
            continue;
        }
        try {
            if (!forward(record)) break;
        } catch (const std::exception& e) {
            log.error(name + ": frame not sent: " + e.what());
        }
    }
    finish();
    stop_ = nullptr;
}

bool SensorNode::forward(const Value& record) {
    if (gone_) {
        if (!paced_->watch().connected()) {
            ++dropped_;
            return true;
        }
        report_dropped();  // connected again: it gets every frame from here on
    }
    switch (paced_->send(encode(record).share())) {
    case Paced::done: return true;
    case Paced::gone:
        gone_ = true;
        paced_->report_given_up(paced_->gone_cause(), "its frames", paced_->abandon() + 1);
        return true;
    case Paced::stopped:
        stopped_ = 1;  // named at the end, with what the exit flush leaves
        return false;
    }
    return true;
}

void SensorNode::report_dropped() {
    gone_ = false;
    if (dropped_ == 0) return;
    logging::getLogger().error(name + ": output " + paced_->address() + " did not get " + std::to_string(dropped_) +
                               " frames read while it had no connection");
    dropped_ = 0;
}

void SensorNode::finish() {
    report_dropped();
    flush_deadline_ = end_deadline();
    const bool out = paced_->drain() == Paced::done;
    if (stopped_ > 0 || !out) {
        paced_->report_given_up("abandoned by the node's end", "its frames", stopped_ + (out ? 0 : paced_->abandon()));
    }
    stopped_ = 0;
}

}  // namespace kel::qo
