#pragma once
// The one check of the host of an address, used beside the port's check
// (port.hpp) by every reader of an address option. ZeroMQ takes
// "tcp://:5000" and then waits for ever for a peer, reads "999.1.1.1" as a
// name that never resolves or as an interface, and resolves "1.2.3" as
// 1.2.0.3: a message sent there goes nowhere without a word. So:
// - an empty host, and one of blanks (white space) only, are refused;
// - a host made of digits and dots only must be an IPv4 address written as
//   four numbers 0-255 ("127.0.0.1", "0.0.0.0");
// - any other text is a name (a host name such as localhost, an interface,
//   "*"), left to the resolver.
#include <stdexcept>
#include <string>
#include <string_view>

namespace kel {

// A host that the rule above refuses.
struct HostError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `host` when the rule lets it through; otherwise throws HostError naming
// `where`: "host '' of <where> is empty", "host ' ' of <where> is blank",
// "host '999.1.1.1' of <where> is not an IPv4 address". A host is taken as
// written: blanks around a name are not trimmed.
const std::string& checked_host(const std::string& host, std::string_view where);

}  // namespace kel
