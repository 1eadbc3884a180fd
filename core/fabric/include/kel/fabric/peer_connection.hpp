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
// connection carried. A socket numbers the connections it reads from in the
// order it first sees them (PeerConnections); a number is never given twice.
//
// A reply reaches the sender's live connection at `reply_to()`: the id the
// sender set for itself (also for a message that the old connection of a
// reconnected sender delivered), or, for a peer that set none, the identity
// frame.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <zmq.hpp>

#include "kel/value.hpp"

namespace kel {

class PeerConnection {
public:
    // No connection known.
    PeerConnection() = default;
    // The connection numbered `number` (0: one without connection
    // properties, told by its identity alone), of a message whose identity
    // frame is `identity` and whose sender set `sender` as its id ("" when
    // none).
    PeerConnection(Bytes identity, std::string sender, std::uint64_t number, int fd = -1, std::uint64_t socket = 0);
    // A connection known by its identity alone (tests, a socket in the process).
    static PeerConnection named(std::string_view identity);

    // Whether a connection is known at all.
    bool known() const { return identity_.size() > 0 || number_ != 0; }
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
    // Whether ZeroMQ has closed the connection since it was first seen: its
    // descriptor in this process no longer stands for its socket. ZeroMQ
    // closes it only once every message it brought is in the socket's queue.
    // False when not known (a connection in the process, or one already
    // closed when first seen: that is learnt once the connection that took
    // its descriptor closes too, never early).
    bool closed() const;
    // The inode number of the connection's socket in this process, as first
    // seen (0: not known).
    std::uint64_t socket() const { return socket_; }

private:
    Bytes identity_;
    std::string sender_;
    std::uint64_t number_ = 0;
    int fd_ = -1;               // ZeroMQ's descriptor of its socket
    std::uint64_t socket_ = 0;  // the inode number of that socket, as first seen
};

// The connections one socket has read from. ZeroMQ keeps one set of
// properties per connection, shared by every message it carried, so the
// address of that set tells the connection while the set lives. To keep that
// address from being taken for a later connection's, the number of each of
// the last kKept connections holds one message of it (the smallest seen); a
// connection passed over that many newer ones is forgotten, and should a
// message of it still come, it is taken for a new connection.
class PeerConnections {
public:
    static constexpr std::size_t kKept = 16;

    // The connection of a message read as `frames` (the identity frame
    // first), each frame as ZeroMQ gave it.
    PeerConnection of(const std::vector<std::shared_ptr<const zmq::message_t>>& frames);

private:
    struct Seen {
        const void* properties;
        std::uint64_t number;
        int fd;
        std::uint64_t socket;
        std::shared_ptr<const zmq::message_t> held;  // keeps `properties` alive
    };
    std::deque<Seen> seen_;
};

}  // namespace kel
