#pragma once
// Reading the merger wiring texts of a command line: output addresses
// ("ip:port" with an optional ":[scan_type,...]" filter), input addresses
// ("ip:port") and the processing-function option ("folder:function").
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/fabric/port.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/value.hpp"

namespace kel {

// One triple per output address, in order. Each address is split at every
// ":": the ip (as written), the port (decimal digits, blanks around them allowed: port_of) and,
// when there is a third part, the filter: that part stripped of "[" and "]"
// at both ends, split at ",", each piece trimmed and stripped of "'" at both
// ends ("10.0.0.5:700:['ladder', 'sweep']" -> ladder, sweep). Parts after the
// third are ignored. Absent list -> absent. Throws std::invalid_argument on an
// address without a colon, with a host the host rule refuses (HostError,
// host.hpp) or with a port that is not an integer in 1-65535 (PortError); no
// partial list results.
std::optional<std::vector<OutputTriple>> parse_output(const std::optional<std::vector<std::string>>& input_list);

// parse_output for items holding several addresses separated by commas
// (so a filter holds at most one value).
std::vector<OutputTriple> parse_output2(const std::vector<std::string>& input_list);

// Pattern-based reading: "d.d.d.d:port" optionally followed by
// ":[<list of quoted texts>]", matched at the start of the item. An item
// that does not match gives nullopt (the all-absent triple). Throws
// std::invalid_argument when a matched bracketed part is not a list of
// quoted texts.
std::vector<std::optional<OutputTriple>> parse_output1(const std::vector<std::string>& input_list);

// An address "ip:port": exactly two parts at the colons, a host the host rule
// lets through (checked_host) and a decimal integer in 1-65535 (port_of).
// Throws std::invalid_argument naming the address as `what` ("output
// address", "control address") otherwise.
InputAddress parse_address(const std::string& address, std::string_view what);
// parse_address of an input address.
InputAddress parse_input(const std::string& address);

// The user function named by "folder:function" (exactly one colon), looked up
// with get_function_from_dirpath; empty when the folder holds no such name.
// Throws std::invalid_argument on an absent option, on an option without
// exactly one colon, and when the name is bound to something that is not a
// processing function void(kel::Value&).
UserFunction parse_process(const std::optional<std::string>& config);

// (true, the first task whose type is "stop") as soon as the list holds both
// a stop task and one of another type; otherwise (false, the list itself).
// Throws KeyError on a task without `type` read before the answer is known.
std::pair<bool, Value> check_buffer(const List& buffer);

}  // namespace kel
