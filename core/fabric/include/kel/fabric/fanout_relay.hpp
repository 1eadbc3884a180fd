#pragma once
// kel_1pm: the fan-out relay. Receives every multipart message of one PULL
// source and sends it, as one encoded list of its frames (byte strings), to
// every destination DEALER, for ever or until it is stopped.
//
// Each destination follows the rule of every sender (ConnectionWatch): one
// that is slow or paused but connected gets every message, however long it
// takes; what its queue cannot take is held for it, and the others go on
// getting theirs. Only past the byte budget (KEL_MERGER_QUEUE_BYTES) of what
// all destinations hold does the relay stop reading its source, until a
// destination takes again; nothing is dropped. A destination that has had no
// connection for the peer wait (KEL_PEER_WAIT_MS) while it had messages to
// get is given up with one ERROR line counting the messages it did not get,
// and gets the messages again once it connects.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kel/value.hpp"

namespace kel {

// `dst` holds ip, port pairs. An odd number of destination values prints the
// reason on standard error and raises ProcessExit(1) before any destination
// is made. Returns only when `stop` (when given) is set, seen within
// kPacedSlice; what the destinations still hold, and what ZeroMQ queues for
// them, then gets until the exit's one deadline (end_deadline) to
// leave the process, and what is left is given up in one ERROR. Errors of
// the messaging library end it.
void kel_1pm(const std::string& srcIP, const Value& srcPort, const std::vector<std::string>& dst,
             const std::atomic<bool>* stop = nullptr);

// The relay's process entry: prints "kel parameter:  ['a', 'b', ...]" with the
// arguments after the program name, then runs kel_1pm with them (source ip,
// source port, destination pairs). Without an argument vector it reads the
// process's own. Arguments it cannot run (fewer than two, an odd number, a
// port that is not digits for 1-65535) print the usage and the reason on
// standard error and raise ProcessExit(2) before the line. SIGTERM and SIGINT
// (handlers installed before the line) end the relay, and the entry returns.
void kel_1pm_wrapper(const std::optional<std::vector<std::string>>& argv = std::nullopt);

}  // namespace kel
