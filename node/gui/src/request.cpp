/*
 * Checks node addresses and runs one request exchange. address_of validates ip and port into an
 * Address. Request makes a DEALER with linger 0 on its own context, and exchange sends one encoded
 * record and decodes the single frame that comes back. Errors name the address, and an undecodable
 * reply is quoted up to 200 bytes.
 */
#include "request.hpp"

#include "kel/codec.hpp"
#include "kel/fabric/port.hpp"
#include "kel/json.hpp"
#include "kel/panelctl.hpp"

namespace kel::panelctl {

namespace {

// How much of an unusable reply frame an error quotes.
constexpr std::size_t kQuotedBytes = 200;

std::string quoted_frame(const Bytes& frame) {
    std::string_view bytes = frame.view();
    std::string text = json_quote(bytes.substr(0, kQuotedBytes));
    // A 350-byte frame is quoted by its first 200 bytes followed by " (350 bytes)".
    if (bytes.size() > kQuotedBytes) text += " (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}

}  // namespace

std::string Address::text() const { return Worker::address(ip, port); }

Address address_of(const Value& ip, const Value& port, std::string_view whose) {
    const std::string who(whose);
    // Null checks come first, so a missing host or port gets its own message rather than a type
    // error.
    if (ip.is_null()) throw AddressError("no host for the " + who + " (ip is None)");
    if (port.is_null()) throw AddressError("no port for the " + who + " (port is None)");
    if (!ip.is_text()) throw AddressError("the host of the " + who + " must be text, got " + repr(ip));
    // ZeroMQ takes "tcp://:port" and then waits for ever for a peer.
    if (ip.as_text().empty()) throw AddressError("the host of the " + who + " is empty");
    if (!port.is_int() && !port.is_text())
        throw AddressError("the port of the " + who + " must be an integer or text, got " + repr(port));
    try {
        // Only the check matters here; its PortError is rethrown as AddressError, so callers catch
        // a single kind of error.
        port_value(port, "the " + who);
    } catch (const PortError& e) {
        throw AddressError(e.what());
    }
    return Address{ip.as_text(), port};
}

Request::Request(const Address& address)
    : address_(address), worker_(DEALER, address.ip, address.port, true, &context_, std::nullopt, {{ZMQ_LINGER, 0}}) {}

Value Request::exchange(const Value& cmds, std::chrono::milliseconds timeout) {
    refuse_when_ending(address_.text());
    // The start time is taken before sending, so the reply wait counts from the send. The same
    // timeout also bounds the send itself.
    const auto sent = std::chrono::steady_clock::now();
    worker_.setsockopt(ZMQ_SNDTIMEO, static_cast<int>(timeout.count()));
    worker_.send_dumps(cmds);
    await_reply(worker_.sock, address_.text(), timeout, sent);
    Bytes frame = worker_.recv();
    try {
        return decode(frame.buf);
    } catch (const DecodeError& e) {
        throw ReplyError("the reply from " + address_.text() + " is not an encoded record: " + quoted_frame(frame) +
                         " (" + e.what() + ")");
    }
}

}  // namespace kel::panelctl
