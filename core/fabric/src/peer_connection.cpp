#include "kel/fabric/peer_connection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace kel {

namespace {

// A property of the connection a message came over, or null.
const char* property(const zmq::message_t& message, const char* name) {
    return zmq_msg_gets(const_cast<zmq_msg_t*>(message.handle()), name);
}

// The address of a connection's set of properties, as one of its messages
// points at it: every connection over TCP or IPC has a socket type once past
// the protocol's handshake, and a peer address; one in the process has none.
const void* properties_of(const zmq::message_t& message) {
    if (const char* type = property(message, "Socket-Type")) return type;
    return property(message, "Peer-Address");
}

// ZeroMQ's descriptor of the socket a connection's message came over (-1
// when it has none), and the inode number of the socket it stands for now (0
// when none). Should the descriptor already stand for a later connection,
// that one's is taken: a close is then only ever learnt late, never early.
int descriptor_of(const zmq::message_t& message) {
    const char* fd = property(message, "__fd");
    return fd ? std::atoi(fd) : -1;
}

std::uint64_t socket_at(int fd) {
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
    return st.st_ino;
}

std::uint64_t next_number() {
    static std::atomic<std::uint64_t> count{0};
    return ++count;
}

}  // namespace

PeerConnection::PeerConnection(Bytes identity, std::string sender, std::uint64_t number, int fd, std::uint64_t socket)
    : identity_(std::move(identity)), sender_(std::move(sender)), number_(number), fd_(fd), socket_(socket) {}

bool PeerConnection::closed() const { return socket_ != 0 && socket_at(fd_) != socket_; }

PeerConnection PeerConnection::named(std::string_view identity) { return PeerConnection(Bytes(identity), {}, 0); }

bool PeerConnection::same_connection(const PeerConnection& other) const {
    if (number_ != 0 || other.number_ != 0) return number_ == other.number_;
    return identity_ == other.identity_;
}

bool PeerConnection::same_sender(const PeerConnection& other) const {
    if (!sender_.empty() && !other.sender_.empty()) return sender_ == other.sender_;
    return same_connection(other);
}

PeerConnection PeerConnections::of(const std::vector<std::shared_ptr<const zmq::message_t>>& frames) {
    if (frames.empty()) return {};
    const zmq::message_t& first = *frames.front();
    const auto* data = static_cast<const std::byte*>(first.data());
    Bytes identity(Buffer(data, first.size(), frames.front()));
    // ZeroMQ leaves the properties off an identity frame it made while
    // looking whether a message waits: any frame of the message tells.
    std::shared_ptr<const zmq::message_t> with;
    const void* properties = nullptr;
    for (const auto& frame : frames) {
        properties = properties_of(*frame);
        if (properties) {
            with = frame;
            break;
        }
    }
    // An identity that does not begin with a zero byte is the id the sender
    // set, whole. One ZeroMQ made up is the sender's own (a peer that set
    // none) or stands in for it, for what an old connection of a reconnected
    // sender delivered: its id is then the handshake's, as far as a C string
    // carries it (ids of this project's sockets hold no zero byte).
    std::string sender;
    if (first.size() > 0 && data[0] != std::byte{0}) {
        sender.assign(reinterpret_cast<const char*>(data), first.size());
    } else if (with) {
        if (const char* id = property(*with, "Identity")) sender = id;
    }
    if (!properties) return PeerConnection(std::move(identity), std::move(sender), 0);

    auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.properties == properties; });
    if (it == seen_.end()) {
        const int fd = descriptor_of(*with);
        seen_.push_back({properties, next_number(), fd, socket_at(fd), with});
        if (seen_.size() > kKept) seen_.pop_front();
    } else {
        Seen found = std::move(*it);
        seen_.erase(it);
        if (with->size() < found.held->size()) found.held = with;  // hold the smallest message
        seen_.push_back(std::move(found));
    }
    const Seen& c = seen_.back();
    return PeerConnection(std::move(identity), std::move(sender), c.number, c.fd, c.socket);
}

}  // namespace kel
