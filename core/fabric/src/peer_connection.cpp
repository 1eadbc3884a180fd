#include "kel/fabric/peer_connection.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string_view>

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

}  // namespace

bool PeerConnection::closed() const {
    // a descriptor that stood for no socket when the message was read: closed by then
    if (fd_ >= 0 && socket_ == 0) return true;
    return socket_ != 0 && socket_at(fd_) != socket_;
}

bool PeerConnection::finished() const {
    if (closed()) return true;
    if (socket_ == 0) return false;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
    if (socket_at(fd_) != socket_) return true;  // closed meanwhile
    // the kernel's TCP states (net/tcp_states.h) past the peer's FIN: all it
    // sent is on this host
    enum : std::uint8_t { kClose = 7, kCloseWait = 8, kLastAck = 9, kClosing = 11 };
    return info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck || info.tcpi_state == kClosing ||
           info.tcpi_state == kClose;
}

std::uint64_t PeerConnection::key() const {
    if (socket_ != 0) return socket_;
    return std::hash<std::string_view>{}(identity_.view()) | (std::uint64_t{1} << 63);
}

std::optional<std::uint64_t> PeerConnection::bytes_received() const {
    if (socket_ == 0 || socket_at(fd_) != socket_) return std::nullopt;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    // the descriptor may have been closed and taken by another connection meanwhile
    if (socket_at(fd_) != socket_) return std::nullopt;
    return info.tcpi_bytes_received;
}

PeerConnection PeerConnection::named(std::string_view identity) {
    PeerConnection c;
    c.identity_ = Bytes(identity);
    return c;
}

bool PeerConnection::same_connection(const PeerConnection& other) const {
    // both hold their connection's properties: equal addresses are one set
    if (properties_ || other.properties_) return properties_ == other.properties_;
    return identity_ == other.identity_;
}

void PeerConnection::hold_smaller(const PeerConnection& other) {
    if (other.held_ && same_connection(other) && (!held_ || other.held_->size() < held_->size())) held_ = other.held_;
}

bool PeerConnection::same_sender(const PeerConnection& other) const {
    if (!sender_.empty() && !other.sender_.empty()) return sender_ == other.sender_;
    return same_connection(other);
}

PeerConnection PeerConnection::of(const std::vector<std::shared_ptr<const zmq::message_t>>& frames) {
    PeerConnection c;
    if (frames.empty()) return c;
    const zmq::message_t& first = *frames.front();
    const auto* data = static_cast<const std::byte*>(first.data());
    c.identity_ = Bytes(Buffer(data, first.size(), frames.front()));
    // ZeroMQ leaves the properties off an identity frame it made while
    // looking whether a message waits: any frame of the message tells, and
    // the smallest that does is held.
    for (const auto& frame : frames) {
        const void* properties = properties_of(*frame);
        if (properties && (!c.held_ || frame->size() < c.held_->size())) {
            c.properties_ = properties;
            c.held_ = frame;
        }
    }
    // An identity that does not begin with a zero byte is the id the sender
    // set, whole. One ZeroMQ made up is the sender's own (a peer that set
    // none) or stands in for it, for what an old connection of a reconnected
    // sender delivered: its id is then the handshake's, as far as a C string
    // carries it (ids of this project's sockets hold no zero byte).
    if (first.size() > 0 && data[0] != std::byte{0}) {
        c.sender_.assign(reinterpret_cast<const char*>(data), first.size());
    } else if (c.held_) {
        if (const char* id = property(*c.held_, "Identity")) c.sender_ = id;
    }
    if (c.held_) {
        c.fd_ = descriptor_of(*c.held_);
        c.socket_ = socket_at(c.fd_);
    }
    return c;
}

}  // namespace kel
