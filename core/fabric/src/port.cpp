#include "kel/fabric/port.hpp"

#include <charconv>

namespace kel {

std::int64_t checked_port(std::int64_t port, std::string_view where) {
    if (port < kFirstPort || port > kLastPort)
        throw PortError("port " + std::to_string(port) + " of " + std::string(where) + " is outside " +
                        std::to_string(kFirstPort) + "-" + std::to_string(kLastPort));
    return port;
}

std::int64_t port_of(std::string_view text, std::string_view where) {
    const char* const blanks = " \t\n\r\f\v";
    std::string_view t = text;
    const auto first = t.find_first_not_of(blanks);
    t = first == std::string_view::npos ? std::string_view() : t.substr(first, t.find_last_not_of(blanks) - first + 1);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    std::int64_t port = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        throw PortError("port '" + std::string(text) + "' of " + std::string(where) + " is not an integer");
    return checked_port(port, where);
}

std::int64_t port_value(const Value& port, std::string_view where) {
    if (port.is_int()) return checked_port(port.as_int(), where);
    if (port.is_text()) return port_of(port.as_text(), where);
    throw PortError("port of " + std::string(where) + " must be an integer or its decimal text, got " + repr(port));
}

}  // namespace kel
