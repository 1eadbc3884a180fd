#pragma once
// The one check of a TCP port, used by every reader of an address or a port
// (endpoints, merger wiring, control commands, command lines, GUI requests).
// ZeroMQ keeps only the low 16 bits of the number in an address, so 65541
// would bind 5 and -5 would bind 65531 while the number typed is reported:
// a port is a whole number from 1 to 65535 or it is refused.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kel/value.hpp"

namespace kel {

inline constexpr std::int64_t kFirstPort = 1;
inline constexpr std::int64_t kLastPort = 65535;

// A port that is not a whole number from 1 to 65535.
struct PortError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `port` when it lies in 1-65535; otherwise throws PortError
// "port <n> of <where> is outside 1-65535".
std::int64_t checked_port(std::int64_t port, std::string_view where);

// A port text: decimal digits for a number in 1-65535, with any blanks (white
// space, a line end) around them; no sign. Throws PortError naming `where` otherwise: "port '<text>'
// of <where> is not an integer" or "port <n> of <where> is outside 1-65535".
std::int64_t port_of(std::string_view text, std::string_view where);

// A port given as an integer or as its decimal text, checked as above;
// any other kind throws PortError.
std::int64_t port_value(const Value& port, std::string_view where);

// A port read from the settings file under `key` ("gui.port"), checked as
// port_value does with errors that name the key ("port 70000 of setting
// gui.port is outside 1-65535"); returned unchanged.
const Value& setting_port(const Value& port, std::string_view key);

}  // namespace kel
