#pragma once
// One destination of the fan-out relay (internal to kel_fabric). Its DEALER
// is paced by PacedOutput and never makes the relay wait: a frame the socket
// cannot take at once (its queue is full: the consumer is slow, paused, or
// not there) is held here, in order, and the frames after it queue behind it.
// The relay counts the held bytes of all destinations against its byte
// budget and stops reading its source past it; below it, a slow destination
// never holds up the others.
//
// Slow is not dead (ConnectionWatch): a destination with a live connection is
// never given up by a timer; once it has taken nothing for the peer wait while
// frames are held for it, one WARNING names it and what is held, and one INFO
// line says when it takes again. A destination that has had no connection for
// the peer wait while it had messages to get is given up: its socket is made
// anew (what ZeroMQ queued for it is dropped), its held frames are dropped,
// and one ERROR line counts the messages it did not get. It gets nothing
// more until it connects again (one INFO line then counts what it missed
// meanwhile); from then on it gets every message.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "kel/fabric/paced_output.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel::detail {

class RelayOutput {
public:
    using Clock = ConnectionWatch::Clock;

    // Connects a DEALER to ip:port; `owner` heads its log lines on `logger`;
    // `stopped` ends a send that would wait (the relay only sends when the
    // socket has room). The socket keeps ZeroMQ's default linger, so what it
    // queued at the relay's end gets the process's bounded exit flush.
    RelayOutput(const std::string& ip, const std::string& port, std::chrono::milliseconds peer_wait,
                PacedOutput::Stopped stopped, std::string owner, logging::Logger& logger);
    RelayOutput(const RelayOutput&) = delete;
    RelayOutput& operator=(const RelayOutput&) = delete;

    // Hands `frame` (one encoded message) to the socket, or holds it behind
    // those held before; a destination given up skips it (counted).
    void relay(const Buffer& frame);
    // Hands held frames to the socket while it takes them, writes the
    // WARNING or INFO line when due, gives the destination up when it has
    // had no connection for the peer wait, and takes it back once it
    // connects again. True when nothing is held.
    bool flush();

    std::size_t held() const { return held_.size(); }
    // Messages handed to the socket that have not wholly left this process.
    std::uint64_t not_out() { return given_up_ ? 0 : out_.watch().not_out(); }
    // At the exit's deadline: the messages held and those that have not
    // left, final (the connections are sealed first: see HeldOutput).
    std::uint64_t left_at_exit();
    std::size_t held_bytes() const { return bytes_; }
    // A poll item asking for room when frames are held, and one for the
    // connection monitor, so that a connection made or lost wakes the poll.
    void poll_items(std::vector<zmq::pollitem_t>& items);
    // When `flush` must look again (a give-up or a WARNING due); none when
    // nothing is due.
    std::optional<Clock::time_point> deadline();
    const std::string& address() const { return out_.address(); }

private:
    // Hands `frame` to the socket when its queue has room; false when it
    // has none (or a signal came first).
    bool hand(const Buffer& frame);
    void taken();
    void give_up();

    Worker worker_;
    PacedOutput out_;
    std::deque<Buffer> held_;
    std::size_t bytes_ = 0;
    std::string owner_;
    logging::Logger* logger_;
    bool given_up_ = false;
    std::uint64_t skipped_ = 0;  // messages not sent to it since it was given up
};

}  // namespace kel::detail
