#pragma once
// Endpoint handling shared by the mergers (internal to kel_fabric).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel::detail {

// One bound ROUTER per input address, in order, each holding at most
// `settings.queue` messages per sender; on the process's first I/O thread
// when its context has two or more.
std::vector<std::unique_ptr<Worker>> bind_inputs(const std::vector<InputAddress>& inputs,
                                                 const MergerSettings& settings);
// One connected DEALER per output triple, carrying the triple's filter, in
// order, each holding at most `settings.queue` messages; on the process's
// second I/O thread when its context has two or more.
// The options of an output endpoint: its queue bound and its I/O thread.
Worker::Options output_options(const MergerSettings& settings);
std::vector<std::unique_ptr<Worker>> connect_outputs(const std::vector<OutputTriple>& outputs,
                                                     const MergerSettings& settings);

// Reads one whole message from a ROUTER input: the identity frame and the
// payload frame. A message of another frame count is consumed, logged at
// ERROR and refused, so the next read starts at an identity frame again.
std::optional<std::pair<Bytes, Bytes>> recv_routed(Worker& input, std::size_t index, logging::Logger& logger,
                                                   const std::string& name);

// Sends `data` through every output's send_dumps, in order, encoding it once.
// Nothing escapes: an output whose filter cannot test the record (no
// `scan_type`, not a record) or whose send fails is logged at ERROR and passed
// over, the outputs after it still get the record; a record that cannot be
// encoded is logged at ERROR and goes nowhere. False in that last case only.
// `received`, when given, is a received frame that encodes exactly `data`:
// it is sent as it is instead of a new encoding.
bool send_to_outputs(std::vector<std::unique_ptr<Worker>>& outputs, const Value& data, logging::Logger& logger,
                     const std::string& name, const Buffer* received = nullptr);

// A value as it appears inside a log record: texts as they are, other values
// in their one-line rendering.
std::string text_of(const Value& v);

}  // namespace kel::detail
