#pragma once
// UpdateQueue: what the Channel Access library's thread hands over to the
// node: the monitored variable's updates and its connection's changes, in
// the order the library delivered them. The library's thread only puts an
// event in and returns; it never waits on a socket, an output or a server
// (the library asks the server to hold back its updates while its thread
// lags, and a server then keeps only the last one). The node's own thread
// takes them (printing, frames, outputs). The queue holds at most `bound`
// updates: one past that is not queued but counted (take_dropped), so memory
// stays bounded whatever the server sends.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "kel/pvwatch/channel_access.hpp"

namespace kel::pvwatch {

class UpdateQueue {
public:
    // An update, or a change of the channel's connection (`connection` set).
    struct Event {
        PvUpdate update;
        std::optional<bool> connection;
    };

    explicit UpdateQueue(std::size_t bound) : bound_(bound) {}

    // From the library's thread: puts the event in and returns.
    void push_update(PvUpdate update);
    void push_connection(bool up);
    // The next event, waiting for one; none once ended and every event taken.
    // The event is in hand until the next take (see drain).
    std::optional<Event> take();
    // Waits until every event put in so far was taken and handled (the taker
    // came back for the next): the events of a monitor closed before the
    // call are all handled when it returns.
    void drain();
    // Nothing more is put in; take returns the rest, then none.
    void end();
    // Updates not queued for the bound since the last call.
    std::uint64_t take_dropped();

private:
    void push(Event event);

    std::size_t bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    std::size_t updates_ = 0;    // updates among the events
    std::uint64_t dropped_ = 0;  // updates not queued for the bound
    bool in_hand_ = false;       // the taker handles an event
    bool ended_ = false;
};

}  // namespace kel::pvwatch
