/*
 * Creates the merger's ZeroMQ endpoints and serves its loop. Inputs are bound ROUTERs and outputs
 * are DEALERs or HeldOutputs, all built from one MergerSettings, so every output shares one option
 * list. During the run, recv_routed takes one payload per message and send_to_outputs sends each
 * record to the outputs whose filters take it, encoding it at most once. poll_room,
 * output_deadline and until shape each poll, and at exit hand_over_held drains what the outputs
 * still hold.
 */
#include "merger_io.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "kel/codec.hpp"
#include "kel/errors.hpp"
#include "kel/exit_flush.hpp"
#include "kel/fabric/watched_input.hpp"
#include "exit_drain.hpp"

namespace kel::detail {

namespace {

// The options of a merger endpoint: its queue bound (`hwm` option) and, with
// two I/O threads or more, the thread it runs on.
Worker::Options endpoint_options(int hwm, int queue, int io_thread) {
    // The first option is the queue bound, `hwm` set to `queue` messages. Affinity is a bit mask,
    // so thread 0 gives 1 and thread 1 gives 2, and it is added only when there are at least two
    // I/O threads to split.
    Worker::Options options{{hwm, queue}};
    if (Worker::io_threads() >= 2) options.emplace_back(ZMQ_AFFINITY, std::int64_t{1} << io_thread);
    return options;
}

}  // namespace

std::vector<std::unique_ptr<Worker>> bind_inputs(const std::vector<InputAddress>& inputs,
                                                 const MergerSettings& settings) {
    // Inputs bound their receive queue and run on I/O thread 0, apart from the outputs on thread
    // 1.
    const Worker::Options options = endpoint_options(ZMQ_RCVHWM, settings.queue, 0);
    std::vector<std::unique_ptr<Worker>> made;
    made.reserve(inputs.size());
    for (const InputAddress& in : inputs)
        made.push_back(std::make_unique<WatchedInput>(in.ip, Value(in.port), options, settings.peer_wait));
    return made;
}

Worker::Options output_options(const MergerSettings& settings) {
    Worker::Options options = endpoint_options(ZMQ_SNDHWM, settings.queue, 1);
    for (const auto& option : peer_wait_options(settings.peer_wait)) options.push_back(option);
    return options;
}

std::vector<std::unique_ptr<Worker>> connect_outputs(const std::vector<OutputTriple>& outputs,
                                                     const MergerSettings& settings) {
    const Worker::Options options = output_options(settings);
    std::vector<std::unique_ptr<Worker>> made;
    made.reserve(outputs.size());
    for (const OutputTriple& out : outputs)
        made.push_back(std::make_unique<Worker>(DEALER, out.ip, Value(out.port), true, nullptr, out.filter, options));
    return made;
}

std::unique_ptr<HeldOutput> connect_held_output(const OutputTriple& output, const MergerSettings& settings,
                                                const std::string& owner, logging::Logger& logger) {
    return std::make_unique<HeldOutput>(output.ip, Value(output.port), output.filter, output_options(settings), owner,
                                        logger, settings.peer_wait);
}

HeldOutputs connect_held_outputs(const std::vector<OutputTriple>& outputs, const MergerSettings& settings,
                                 const std::string& owner, logging::Logger& logger) {
    HeldOutputs made;
    made.reserve(outputs.size());
    // Outputs keep the order of the triples, so the index k that send_to_outputs logs is the
    // triple's position.
    for (const OutputTriple& out : outputs) made.push_back(connect_held_output(out, settings, owner, logger));
    return made;
}

bool flush_outputs(HeldOutputs& outputs) {
    bool clear = true;
    // flush() is evaluated before `clear`, so every output is still flushed after one reports that
    // it holds frames.
    for (auto& output : outputs) clear = output->flush() && clear;
    return clear;
}

void hand_over_held(HeldOutputs& outputs, logging::Logger& logger, const std::string& name,
                    const QueuedAtExit& queued) {
    const bool out = drain_by(
        end_deadline(),
        [&] {
            bool all = flush_outputs(outputs);
            // The drain is done only when the flush cleared everything and each not_out() is zero;
            // until then drain_by keeps polling through poll_room, up to end_deadline.
            for (auto& output : outputs) all = all && output->not_out() == 0;
            return all;
        },
        [&](std::vector<zmq::pollitem_t>& items) { poll_room(items, outputs); });
    std::vector<LeftAtExit> left;
    // Leftovers are gathered only when the deadline came before the drain finished; an empty text
    // from left_at_exit_text logs nothing.
    if (!out)
        for (auto& output : outputs) left.push_back({output->endpoint(), output->left_at_exit()});
    if (const std::string line = left_at_exit_text(name, left, queued); !line.empty()) logger.error(line);
}

std::size_t held_bytes(const HeldOutputs& outputs) {
    std::size_t bytes = 0;
    for (const auto& output : outputs) bytes += output->held_bytes();
    return bytes;
}

void poll_room(std::vector<zmq::pollitem_t>& items, const HeldOutputs& outputs) {
    for (const auto& output : outputs) {
        // POLLOUT is requested only while frames are held, because a socket with room would
        // otherwise wake every poll at once.
        const short events = (output->holding() ? ZMQ_POLLOUT : 0) | (output->expects_replies() ? ZMQ_POLLIN : 0);
        if (events != 0) items.push_back({output->sock.handle(), 0, events, 0});
        items.push_back(output->change_item());
    }
}

std::chrono::milliseconds until(std::chrono::milliseconds timeout,
                                std::optional<HeldOutput::Clock::time_point> deadline) {
    if (!deadline) return timeout;
    // Rounded up, so a sub-millisecond remainder waits 1 ms instead of 0; a deadline already
    // passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - HeldOutput::Clock::now());
    const auto wait = std::max(left, std::chrono::milliseconds(0));
    // A negative timeout means no limit, so the deadline alone decides. With a 500 ms timeout and
    // 120 ms left, the wait is 120 ms.
    return timeout.count() < 0 ? wait : std::min(timeout, wait);
}

std::optional<HeldOutput::Clock::time_point> output_deadline(HeldOutputs& outputs) {
    std::optional<HeldOutput::Clock::time_point> earliest;
    for (const auto& output : outputs)
        if (auto d = output->deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    return earliest;
}

std::optional<InputMessage> recv_routed(Worker& input, std::size_t index, logging::Logger& logger,
                                        const std::string& name) {
    Routed routed = input.recv_routed();
    std::vector<Bytes>& frames = routed.frames;
    // frames[0] is the routing identity, so two frames mean one payload; three frames would be
    // logged as two payload frames.
    if (frames.size() == 2) return InputMessage{std::move(routed.from), std::move(frames[1])};
    logger.error(name + ": channel " + std::to_string(index) + ": message of " + std::to_string(frames.size() - 1) +
                 " payload frames refused; one encoded record per message expected");
    return std::nullopt;
}

bool send_to_outputs(HeldOutputs& outputs, const Value& data, logging::Logger& logger,
                     const std::string& name, const Buffer* received, WithoutScanType without_scan_type) {
    std::optional<Buffer> frame;  // encoded once, shared by every output that takes it
    // A received frame stands in for the encoding, so the record is not encoded again.
    if (received) frame = *received;
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        try {
            if (!outputs[k]->passes(data)) continue;
        } catch (const KeyError&) {
            // A filter throws KeyError when the record lacks scan_type; under unfiltered_only that
            // output is skipped without a log line.
            if (without_scan_type == WithoutScanType::unfiltered_only) continue;
            logger.error(name + ": output " + std::to_string(k) + " cannot filter a record without scan_type: " +
                         repr(data));
            continue;
        } catch (const TypeError& e) {
            logger.error(name + ": output " + std::to_string(k) + " cannot filter " + repr(data) + ": " + e.what());
            continue;
        }
        // Encoding waits for the first output that takes the record, so a record no filter passes
        // is never encoded. An encoding failure ends the loop, and the outputs after it are
        // skipped.
        if (!frame) {
            try {
                frame = encode(data).share();
            } catch (const std::exception& e) {
                logger.error(name + ": merged record of scan " + repr(data.get("scan_id")) +
                             " cannot be encoded, not sent: " + e.what());
                return false;
            }
        }
        try {
            // Records that are not maps send an empty scan id and set neither the start flag nor
            // the stop flag.
            const Value type = data.is_map() ? data.get("type") : Value();
            outputs[k]->send_scan_frame(*frame, data.is_map() ? data.get("scan_id") : Value(),
                                        type == Value("detector_scan_stop"), type == Value("detector_scan_start"));
        } catch (const std::exception& e) {
            logger.error(name + ": output " + std::to_string(k) + ": send of a record of scan " +
                         repr(data.get("scan_id")) + " failed: " + e.what());
        }
    }
    // True also when no output took the record or a send failed.
    return true;
}

std::string text_of(const Value& v) { return v.is_text() ? v.as_text() : repr(v); }

}  // namespace kel::detail
