#include "kel/fabric/align_worker.hpp"

#include "kel/codec.hpp"
#include "kel/fabric/align_worker_stop.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/proctitle.hpp"
#include "merger_io.hpp"

namespace kel {

AlignWorker::AlignWorker(std::string name_, const std::vector<InputAddress>& inputs_,
                         const std::vector<OutputTriple>& outputs_, const MergerSettings& settings)
    : name(std::move(name_)), logger_(&logging::getLogger(kFabricLoggerName)) {
    setproctitle(name);
    inputs = detail::bind_inputs(inputs_, settings);
    outputs = detail::connect_outputs(outputs_, settings);
}

void AlignWorker::run() {
    while (true) poll_once(std::chrono::milliseconds(-1));
}

bool AlignWorker::poll_once(std::chrono::milliseconds timeout) {
    Buffer frame;  // with one input: the frame the merged record came in
    while (buffer.size() < inputs.size()) {
        std::size_t index = buffer.size();
        Worker& input = *inputs[index];
        if (!input.poll_in(timeout.count())) return false;
        auto message = detail::recv_routed(input, index, *logger_, name);
        if (!message) continue;
        try {
            Value record = decode(message->second.buf);
            if (!record.is_map()) throw TypeError(std::string("expected a record, got ") + record.kind_name());
            buffer.push_back(std::move(record));
            frame = message->second.buf;
        } catch (const std::exception& e) {
            // The pass waits for this input's next record instead.
            logger_->error(name + ": channel " + std::to_string(index) + ": message refused: " + e.what());
        }
    }
    const bool one_record = buffer.size() == 1;
    Value merged = merge_tasks(std::move(buffer));
    buffer.clear();
    detail::send_to_outputs(outputs, merged, *logger_, name, one_record ? &frame : nullptr);
    return true;
}

void AlignWorker::output(const Value& data) { detail::send_to_outputs(outputs, data, *logger_, name); }

}  // namespace kel
