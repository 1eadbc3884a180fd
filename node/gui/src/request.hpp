#pragma once
// One request of the command-request client: a node address checked before
// use, and one exchange (one record out, one reply back) on an endpoint made
// for it alone.
#include <chrono>
#include <string>
#include <string_view>

#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"

namespace kel::panelctl {

struct Address {
    std::string ip;
    Value port;
    std::string text() const;  // "tcp://ip:port"
};

// The address of `ip` and `port`; throws AddressError naming `whose` when
// either is missing or null, the host is no text or empty, or the port
// neither an integer nor text.
Address address_of(const Value& ip, const Value& port, std::string_view whose);

class Request {
public:
    // Makes the connected DEALER (linger 0); a host or port the messaging
    // library cannot use fails here, before anything is sent.
    explicit Request(const Address& address);
    // Sends `cmds`, waits up to `timeout` for one frame and decodes it.
    // RequestTimeout without a reply, RequestInterrupted when the process's
    // exit cut the request short (request_timeout.hpp), ReplyError for a
    // frame that does not decode. The endpoint closes when the Request goes, and its context with
    // it: a request not yet delivered then never reaches a node that binds later.
    Value exchange(const Value& cmds, std::chrono::milliseconds timeout);

private:
    Address address_;
    // Declared before the endpoint, so that it ends after it.
    zmq::context_t context_{1};
    Worker worker_;
};

}  // namespace kel::panelctl
