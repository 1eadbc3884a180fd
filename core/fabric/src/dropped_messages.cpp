/*
 * Counts the messages dropped on each input and logs a warning only at spaced-out counts. Each
 * warning names the channel, the input's address, the sender and the reason. `note` bumps the
 * per-address counter in `counts_`, asks `drop_reported` whether that count earns a line, and
 * renders the sender with `sender_text`.
 */
#include "kel/fabric/dropped_messages.hpp"

namespace kel {

void DroppedMessages::note(logging::Logger& logger, const std::string& owner, std::size_t index, const Worker& input,
                           const Bytes& sender, const std::string& why) {
    const std::string address = Worker::address(input.ip, input.port);
    // The key is the address text of the input's ip and port, so every sender dropped on one input
    // adds to one count.
    const std::uint64_t n = ++counts_[address];
    if (!drop_reported(n)) return;
    logger.warning(owner + ": channel " + std::to_string(index) + " at " + address + ": message from sender " +
                   sender_text(sender) + " dropped (" + why + "); " + std::to_string(n) +
                   (n == 1 ? " message" : " messages") + " dropped on this input so far");
}

// Reports the 1st, 10th and 100th drop and then every 1000th; for example 2500 stays silent and
// 3000 is logged.
bool drop_reported(std::uint64_t n) { return n == 1 || n == 10 || n == 100 || (n != 0 && n % 1000 == 0); }

std::string sender_text(const Bytes& identity) {
    const std::string_view bytes = identity.view();
    // An empty identity counts as unprintable, so it prints as a bare "0x".
    bool printable = !bytes.empty();
    for (char c : bytes) printable = printable && c >= 0x20 && c < 0x7f;
    if (printable) return "'" + std::string(bytes) + "'";
    static const char* const digits = "0123456789abcdef";
    std::string out = "0x";
    // Each byte becomes two lowercase hex digits, high nibble first, so the bytes 0x00 0xff print
    // as "0x00ff".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

}  // namespace kel
