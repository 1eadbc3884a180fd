#pragma once
// DroppedMessages: what a merger says about the messages it drops because
// they are no scan message it knows (a payload that does not decode, a value
// that is not a record, a record without `type` or with a `type` no merger
// step handles). Each drop is counted per input address; the 1st, 10th and
// 100th drop of an input, and then every 1000th, give one WARNING naming the
// merger, the input, the sender of the message at hand, why it was dropped
// and the count so far, so a sender that floods an input cannot flood the
// log. The merger goes on serving either way.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class DroppedMessages {
public:
    // Counts one message from `sender` (its routing identity) dropped on
    // input `index`, `input`, for the reason `why`, and logs it on `logger`
    // as `owner` when the count is one to report.
    void note(logging::Logger& logger, const std::string& owner, std::size_t index, const Worker& input,
              const Bytes& sender, const std::string& why);

private:
    // drops per input address ("tcp://ip:port")
    std::map<std::string, std::uint64_t> counts_;
};

// Whether the n-th drop of an input is reported: the 1st, 10th and 100th,
// then every 1000th.
bool drop_reported(std::uint64_t n);

// A sender's routing identity for a log line: a text of printable ASCII as
// it is, in single quotes; any other identity as 0x and its bytes in hex.
std::string sender_text(const Bytes& identity);

}  // namespace kel
