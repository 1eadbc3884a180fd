#include "kel/fabric/port.hpp"

#include <algorithm>
#include <charconv>

namespace kel {

std::int64_t checked_port(std::int64_t port, std::string_view where) {
    if (port < kFirstPort || port > kLastPort)
        throw PortError("port " + std::to_string(port) + " of " + std::string(where) + " is outside " +
                        std::to_string(kFirstPort) + "-" + std::to_string(kLastPort));
    return port;
}

std::int64_t port_of(std::string_view typed, std::string_view where) {
    // Blanks around the digits are allowed (an address typed as "host: 700",
    // a settings value with its line end); a sign or anything else is not.
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    std::string_view text = typed;
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(kBlanks)));
    text.remove_suffix(text.size() - std::min(text.size(), text.find_last_not_of(kBlanks) + 1));
    std::int64_t port = 0;
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (!digits) throw PortError("port '" + std::string(typed) + "' of " + std::string(where) + " is not an integer");
    // Digits past the int64 range: far outside, reported as typed.
    if (ec != std::errc() || end != text.data() + text.size())
        throw PortError("port " + std::string(text) + " of " + std::string(where) + " is outside " +
                        std::to_string(kFirstPort) + "-" + std::to_string(kLastPort));
    return checked_port(port, where);
}

std::int64_t port_value(const Value& port, std::string_view where) {
    if (port.is_int()) return checked_port(port.as_int(), where);
    if (port.is_text()) return port_of(port.as_text(), where);
    throw PortError("port of " + std::string(where) + " must be an integer or its decimal text, got " + repr(port));
}

const Value& setting_port(const Value& port, std::string_view key) {
    port_value(port, "setting " + std::string(key));
    return port;
}

}  // namespace kel
