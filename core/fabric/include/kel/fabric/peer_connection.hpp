#pragma once
// PeerConnection: the connection a message that a ROUTER read came over, and
// the sender that sent it.
//
// ZeroMQ keeps order on one connection only. A ROUTER names each peer by a
// routing id: the one the sender set for its socket (every DEALER and REQ of
// this project sets one, Worker), or one ZeroMQ makes up per connection for a
// peer that sets none. When a sender's TCP connection is cut and ZeroMQ
// reconnects its kept socket, the new connection takes the sender's id over
// (ZMQ_ROUTER_HANDOVER), and what the old connection had delivered and was
// not read yet is read in turn with the new one's messages, under an id
// ZeroMQ makes up; what was in flight at the cut may be lost. So the identity
// frame cannot tell two connections of one sender apart. The connection's own
// properties can: ZeroMQ attaches one set of them to every message a
// connection carried, and keeps that set while the connection or any of its
// messages lives. So a PeerConnection holds one frame of the message it was
// made from (the smallest that carries the properties: the identity frame
// when it has them, a small start, or the message's own payload while that
// is alive anyway): while it lives, no other connection's set can take the
// address of its connection's, and comparing the addresses tells two
// connections apart exactly, whatever the number of other connections the
// socket has seen. Keeping a PeerConnection costs the frame it holds, so
// what is kept past its message should come from a small one (a scan's
// start).
//
// A reply reaches the sender's live connection at `reply_to()`: the id the
// sender set for itself (also for a message that the old connection of a
// reconnected sender delivered), or, for a peer that set none, the identity
// frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "kel/value.hpp"

namespace kel {

class PeerConnection {
public:
    // No connection known.
    PeerConnection() = default;
    // The connection of a message read as `frames` (the identity frame
    // first), each frame as ZeroMQ gave it.
    static PeerConnection of(const std::vector<std::shared_ptr<const zmq::message_t>>& frames);
    // A connection known by its identity alone (tests, a socket in the process).
    static PeerConnection named(std::string_view identity);

    // Whether a connection is known at all.
    bool known() const { return identity_.size() > 0 || properties_ != nullptr; }
    // Whether two messages came over one connection.
    bool same_connection(const PeerConnection& other) const;
    // Whether two messages came from one socket of one sender, over one
    // connection or over two (the sender's id, when both set one).
    bool same_sender(const PeerConnection& other) const;
    // The identity frame as the ROUTER gave it.
    const Bytes& identity() const { return identity_; }
    // The routing id the sender set for its socket; empty when it set none.
    const std::string& sender() const { return sender_; }
    // Where a reply reaches the sender's live connection.
    Bytes reply_to() const { return sender_.empty() ? identity_ : Bytes(sender_); }
    // Whether ZeroMQ has closed the connection since the message was read:
    // its descriptor in this process no longer stands for its socket (or
    // stood for none when the message was read). ZeroMQ closes it only once
    // every message it brought is in the socket's queue. False when not
    // known (a connection in the process, or one already closed when the
    // message was read whose descriptor another connection had taken by
    // then: that is learnt once that connection closes too, never early).
    bool closed() const;
    // Whether the sender has sent all it will over the connection: it has
    // closed (or so ZeroMQ has: closed), and what it sent before may still
    // wait in this host's queues.
    bool finished() const;
    // The inode number of the connection's socket in this process, as seen
    // when the message was read (0: not known).
    std::uint64_t socket() const { return socket_; }
    // A number that tells the connection from the others the socket has now
    // (its socket's inode number, or, for one in the process, its identity's
    // hash), for counts kept without holding a frame.
    std::uint64_t key() const;
    // The bytes this host's kernel has received over the connection, as TCP
    // counts them (messages ZeroMQ has not read from it yet included); none
    // once it has closed, or when it is no TCP connection.
    std::optional<std::uint64_t> bytes_received() const;
    // The bytes of the frame it holds (0 for none).
    std::size_t held_bytes() const { return held_ ? held_->size() : 0; }
    // Holds the smaller of this one's frame and `other`'s, of one connection.
    void hold_smaller(const PeerConnection& other);

private:
    Bytes identity_;
    std::string sender_;
    const void* properties_ = nullptr;  // the address of the connection's properties (none: in the process)
    std::shared_ptr<const zmq::message_t> held_;  // keeps `properties_` from being any other connection's
    int fd_ = -1;               // ZeroMQ's descriptor of its socket
    std::uint64_t socket_ = 0;  // the inode number of that socket, as seen
};

}  // namespace kel
