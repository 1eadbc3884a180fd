/*
 * Validates a host text, returning the same reference, or throwing HostError naming the host and
 * `where` when the text is empty, blank or a malformed IPv4 address.
 */
#include "kel/fabric/host.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kel {

const std::string& checked_host(const std::string& host, std::string_view where) {
    const std::string named = "host '" + host + "' of " + std::string(where);
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    if (host.empty()) throw HostError(named + " is empty");
    if (std::all_of(host.begin(), host.end(), blank)) throw HostError(named + " is blank");
    if (host.find_first_not_of("0123456789.") == std::string::npos) {
        in_addr parsed{};
        if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) throw HostError(named + " is not an IPv4 address");
    }
    return host;
}

}  // namespace kel
