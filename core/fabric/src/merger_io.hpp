#pragma once
// Endpoint handling shared by the mergers (internal to kel_fabric).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <chrono>

#include <zmq.hpp>

#include "kel/fabric/held_output.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/queued_at_exit.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel::detail {

// One bound ROUTER per input address, in order, each holding at most
// `settings.queue` messages per sender; on the process's first I/O thread
// when its context has two or more. Each is a WatchedInput: its connections
// are watched, with the settings' peer wait.
std::vector<std::unique_ptr<Worker>> bind_inputs(const std::vector<InputAddress>& inputs,
                                                 const MergerSettings& settings);
// The options of an output endpoint: its queue bound (`settings.queue`
// messages), with two I/O threads or more the process's second one, and the
// keepalive that drops a silent host's connection (peer_wait_options).
Worker::Options output_options(const MergerSettings& settings);
// One connected DEALER per output triple, carrying the triple's filter, in
// order, with the options above: sends wait while the peer is busy.
std::vector<std::unique_ptr<Worker>> connect_outputs(const std::vector<OutputTriple>& outputs,
                                                     const MergerSettings& settings);
// The same as outputs that hold what their peer cannot take at once (HeldOutput),
// logging as `owner` on `logger`, each with the settings' peer wait.
using HeldOutputs = std::vector<std::unique_ptr<HeldOutput>>;
std::unique_ptr<HeldOutput> connect_held_output(const OutputTriple& output, const MergerSettings& settings,
                                                const std::string& owner, logging::Logger& logger);
HeldOutputs connect_held_outputs(const std::vector<OutputTriple>& outputs, const MergerSettings& settings,
                                 const std::string& owner, logging::Logger& logger);

// Hands on what every output holds (see HeldOutput::flush); true when none
// holds anything any more.
bool flush_outputs(HeldOutputs& outputs);
// At the merger's end: what the outputs hold, and what ZeroMQ queues for
// them, gets until the exit's one deadline (end_deadline) to leave the
// process; what is left then is given up, named in one ERROR with its count
// and with what the merger's inputs still had `queued` (never sent).
void hand_over_held(HeldOutputs& outputs, logging::Logger& logger, const std::string& name,
                    const QueuedAtExit& queued = {});
// The bytes every output holds, together.
std::size_t held_bytes(const HeldOutputs& outputs);
// A poll item asking for room (ZMQ_POLLOUT) for every output that holds
// frames, and for a reply (ZMQ_POLLIN) for every output that expects them,
// and one for every output's connection monitor (ZMQ_POLLIN), so a
// connection made or lost wakes the poll.
void poll_room(std::vector<zmq::pollitem_t>& items, const HeldOutputs& outputs);
// `timeout` (negative: without limit) shortened to end by `deadline`, the
// time an output or a budget wait runs out, when there is one.
std::chrono::milliseconds until(std::chrono::milliseconds timeout,
                                std::optional<HeldOutput::Clock::time_point> deadline);
// The earliest deadline of the outputs (HeldOutput::deadline).
std::optional<HeldOutput::Clock::time_point> output_deadline(HeldOutputs& outputs);

// One message of a merger input: the connection it came over and its one
// payload frame.
struct InputMessage {
    PeerConnection from;
    Bytes payload;
};
// Reads one whole message from a ROUTER input: the identity frame and the
// payload frame. A message of another frame count is consumed, logged at
// ERROR and refused, so the next read starts at an identity frame again.
std::optional<InputMessage> recv_routed(Worker& input, std::size_t index, logging::Logger& logger,
                                        const std::string& name);

// Sends `data` to every output whose filter takes it, in order, encoding it once.
// Nothing escapes: an output whose filter cannot test the record (no
// `scan_type`, not a record) or whose send fails is logged at ERROR and passed
// over, the outputs after it still get the record; a record that cannot be
// encoded is logged at ERROR and goes nowhere. False in that last case only.
// `received`, when given, is a received frame that encodes exactly `data`:
// it is sent as it is instead of a new encoding. With `unfiltered_only`, a
// record without `scan_type` goes to the outputs without a filter and the
// others pass over it without a log line (the cycle mergers' empty unions).
enum class WithoutScanType { logged, unfiltered_only };
bool send_to_outputs(HeldOutputs& outputs, const Value& data, logging::Logger& logger,
                     const std::string& name, const Buffer* received = nullptr,
                     WithoutScanType without_scan_type = WithoutScanType::logged);

// A value as it appears inside a log record: texts as they are, other values
// in their one-line rendering.
std::string text_of(const Value& v);

}  // namespace kel::detail
