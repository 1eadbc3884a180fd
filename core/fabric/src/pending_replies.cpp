/*
 * Holds replies that a ROUTER input could not deliver yet, and retries them. With
 * ZMQ_ROUTER_MANDATORY set, a send to an identity with no route fails with EHOSTUNREACH instead of
 * being dropped silently, which try_send reports as no_route. send queues a reply, keeping at most
 * kKept per input. retry drops each reply once it is out, has failed with an error, or has had no
 * route for longer than wait.
 */
#include "pending_replies.hpp"

#include <algorithm>
#include <cerrno>

#include "kel/fabric/dropped_messages.hpp"

namespace kel::detail {

void PendingReplies::tell_unroutable(Worker& router) { router.setsockopt(ZMQ_ROUTER_MANDATORY, 1); }

PendingReplies::Sent PendingReplies::try_send(Worker& router, const Reply& reply) {
    try {
        // the identity frame alone tells whether there is a route: then the reply goes at once
        if (!send_part(router.sock, zmq::buffer(reply.to.view()), zmq::send_flags::sndmore | zmq::send_flags::dontwait))
            return Sent::full;
    } catch (const zmq::error_t& e) {
        if (e.num() == EHOSTUNREACH) return Sent::no_route;
        throw;
    }
    zmq::message_t m = message_of(reply.frame);
    (void)send_part(router.sock, m, zmq::send_flags::none);  // the rest of the message: never half a message
    return Sent::out;
}

void PendingReplies::send(std::vector<std::unique_ptr<Worker>>& inputs, std::size_t index, const Bytes& to,
                          const Buffer& frame, std::string what, logging::Logger& logger, const std::string& owner,
                          std::chrono::milliseconds wait) {
    const auto of_input = [&](const Reply& r) { return r.input == index; };
    // When the input already holds kKept replies, its oldest is given up, so the new one always
    // enters.
    if (static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), of_input)) >= kKept) {
        const auto oldest = std::find_if(kept_.begin(), kept_.end(), of_input);
        logger.error(owner + ": channel " + std::to_string(index) + ": " + oldest->what + " for sender " +
                     sender_text(oldest->to) + " given up: " + std::to_string(kKept) +
                     " replies to that input wait already");
        kept_.erase(oldest);
    }
    kept_.push_back({index, to, frame, std::move(what), Clock::now()});
    retry(inputs, logger, owner, wait);
}

void PendingReplies::retry(std::vector<std::unique_ptr<Worker>>& inputs, logging::Logger& logger,
                           const std::string& owner, std::chrono::milliseconds wait) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        const Reply& r = *it;
        const std::string line = owner + ": channel " + std::to_string(r.input) + ": " + r.what + " for sender " +
                                 sender_text(r.to);
        Sent sent = Sent::no_route;
        try {
            // An index past the inputs leaves no_route, so that reply is dropped once wait has
            // passed since it was queued.
            if (r.input < inputs.size()) sent = try_send(*inputs[r.input], r);
        } catch (const std::exception& e) {
            logger.error(line + " not sent: " + e.what());
            // A send error drops the reply instead of retrying it.
            sent = Sent::out;
        }
        if (sent == Sent::no_route && Clock::now() - r.since >= wait) {
            logger.warning(line + " not sent: the sender has had no live connection for " +
                           std::to_string(wait.count()) + " ms");
            sent = Sent::out;
        }
        it = sent == Sent::out ? kept_.erase(it) : std::next(it);
    }
}

}  // namespace kel::detail
