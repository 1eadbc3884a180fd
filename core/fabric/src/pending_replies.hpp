#pragma once
// PendingReplies: the replies a ROUTER could not hand to its sender's live
// connection at once (internal to kel_fabric).
//
// A reply goes to the sender's own routing id (PeerConnection::reply_to).
// When ZeroMQ has reconnected the sender's socket after a cut, the reply
// reaches the new connection once the ROUTER has taken it in; until then, and
// while the sender has no connection at all, the ROUTER has no live route for
// it (ZMQ_ROUTER_MANDATORY tells so, where ZeroMQ would drop the reply). Such
// a reply is kept and sent again at every look (the merger's cycles) until it
// goes out. One kept longer than the peer wait without a route is given up
// with one WARNING (the sender is gone); one whose sender's queue is full
// waits for it, however long (slow is not dead), up to kKept replies an input,
// beyond which the oldest is given up with one ERROR.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel::detail {

class PendingReplies {
public:
    static constexpr std::size_t kKept = 1000;
    using Clock = std::chrono::steady_clock;

    // Makes `router` tell a reply without a live route (ZMQ_ROUTER_MANDATORY).
    static void tell_unroutable(Worker& router);

    // Sends `frame` to `to` through input `index`, or keeps it (see above);
    // `what` names it in the lines ("stream end ack of scan 7").
    void send(std::vector<std::unique_ptr<Worker>>& inputs, std::size_t index, const Bytes& to, const Buffer& frame,
              std::string what, logging::Logger& logger, const std::string& owner,
              std::chrono::milliseconds wait);
    // Sends again what is kept; gives up what waited too long without a route.
    void retry(std::vector<std::unique_ptr<Worker>>& inputs, logging::Logger& logger, const std::string& owner,
               std::chrono::milliseconds wait);
    bool empty() const { return kept_.empty(); }

private:
    struct Reply {
        std::size_t input;
        Bytes to;
        Buffer frame;
        std::string what;
        Clock::time_point since;  // kept since
    };
    enum class Sent { out, no_route, full };
    static Sent try_send(Worker& router, const Reply& reply);

    std::deque<Reply> kept_;
};

}  // namespace kel::detail
