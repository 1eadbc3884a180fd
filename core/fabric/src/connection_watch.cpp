#include "kel/fabric/connection_watch.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kel {

namespace {

constexpr int kEvents = ZMQ_EVENT_CONNECTED | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED;

std::string next_monitor_address() {
    static std::atomic<unsigned long> count{0};
    return "inproc://kel-connection-watch-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// The name ZeroMQ's handshake gives a socket type.
std::size_t type_name_length(int type) {
    switch (type) {
    case ZMQ_PAIR: return 4;
    case ZMQ_PUB: return 3;
    case ZMQ_SUB: return 3;
    case ZMQ_REQ: return 3;
    case ZMQ_REP: return 3;
    case ZMQ_DEALER: return 6;
    case ZMQ_ROUTER: return 6;
    case ZMQ_PULL: return 4;
    case ZMQ_PUSH: return 4;
    case ZMQ_XPUB: return 4;
    case ZMQ_XSUB: return 4;
    default: return 0;
    }
}

}  // namespace

ConnectionWatch::ConnectionWatch(Worker& worker, std::chrono::milliseconds wait) : worker_(worker), wait_(wait) {
    // The connection a socket made before its monitor started is never
    // reported: the socket is made anew with the monitor in place.
    renew();
}

ConnectionWatch::~ConnectionWatch() { stop(); }

void ConnectionWatch::stop() {
    if (monitor_address_.empty()) return;
    if (worker_.sock.handle() != nullptr) zmq_socket_monitor(worker_.sock.handle(), nullptr, 0);
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.close();
    monitor_address_.clear();
    connections_.clear();
}

void ConnectionWatch::renew() {
    stop();
    unconnected_since_ = Clock::now();
    ends_.clear();
    stream_bytes_ = written_ = acked_ = base_ = 0;
    last_ = {};
    last_taken_ = Clock::now();
    warned_ = false;
    worker_.renew([this](zmq::socket_t& sock) { start_on(sock); });
}

void ConnectionWatch::start_on(zmq::socket_t& sock) {
    monitor_address_ = next_monitor_address();
    if (zmq_socket_monitor(sock.handle(), monitor_address_.c_str(), kEvents) != 0) throw zmq::error_t();
    monitor_ = zmq::socket_t(worker_.context(), ZMQ_PAIR);
    monitor_.connect(monitor_address_);
}

void ConnectionWatch::update() {
    if (monitor_address_.empty()) return;
    while (true) {
        zmq::message_t event, endpoint;
        if (!monitor_.recv(event, zmq::recv_flags::dontwait)) break;
        if (event.more()) (void)monitor_.recv(endpoint, zmq::recv_flags::dontwait);
        if (event.size() < 6) continue;
        std::uint16_t id = 0;
        std::uint32_t value = 0;
        std::memcpy(&id, event.data(), sizeof id);
        std::memcpy(&value, static_cast<const char*>(event.data()) + 2, sizeof value);
        const int fd = static_cast<int>(value);
        if (id == ZMQ_EVENT_CONNECTED || id == ZMQ_EVENT_ACCEPTED) {
            connections_.insert(fd);
            unconnected_since_.reset();
        } else if (id == ZMQ_EVENT_DISCONNECTED || id == ZMQ_EVENT_CLOSED) {
            if (connections_.erase(fd) > 0 && connections_.empty()) unconnected_since_ = Clock::now();
        }
    }
}

bool ConnectionWatch::connected() {
    update();
    return !connections_.empty();
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::unconnected_since() {
    update();
    return connections_.empty() ? unconnected_since_ : std::nullopt;
}

bool ConnectionWatch::gone() {
    const auto at = gone_at();
    return at && Clock::now() >= *at;
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::gone_at() {
    const auto since = unconnected_since();
    if (!since) return std::nullopt;
    return *since + wait_;
}

ConnectionWatch::Wire ConnectionWatch::wire() {
    update();
    Wire w;
    for (int fd : connections_) {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) queued = 0;
        w.acked += info.tcpi_bytes_acked;
        w.queued += static_cast<std::uint64_t>(queued > 0 ? queued : 0);
    }
    return w;
}

std::uint64_t ConnectionWatch::handshake_bytes() const {
    // The greeting (64 bytes), then the READY command: its two header bytes,
    // the name "READY" with its length byte, and the Socket-Type property
    // (length byte, name, four length bytes, value); DEALER, ROUTER and REQ
    // add an Identity property (empty unless a routing id is set).
    std::uint64_t ready = 6 + 1 + 11 + 4 + type_name_length(worker_.type);
    if (worker_.type == ZMQ_DEALER || worker_.type == ZMQ_ROUTER || worker_.type == ZMQ_REQ) ready += 1 + 8 + 4;
    return 1 + 64 + 2 + ready;
}

void ConnectionWatch::handed(std::size_t size, bool more) {
    stream_bytes_ += frame_header_bytes(size) + size;
    if (more) return;
    ends_.push_back(stream_bytes_);
    if (ends_.size() > 256) look();  // forget what left, so the record stays small
}

bool ConnectionWatch::look() {
    const Wire now = wire();
    const std::uint64_t handshake = handshake_bytes();
    const std::uint64_t out = now.acked + now.queued;
    bool moved = false;
    if (out < last_.acked + last_.queued || now.acked < last_.acked) {
        base_ = written_;  // a new connection: its stream starts where the last one's left off
    } else {
        moved = now.acked > last_.acked || now.queued < last_.queued;
    }
    last_ = now;
    if (out > handshake) written_ = std::max(written_, std::min(stream_bytes_, base_ + (out - handshake)));
    if (now.acked > handshake) acked_ = std::max(acked_, std::min(stream_bytes_, base_ + (now.acked - handshake)));
    while (!ends_.empty() && ends_.front() <= written_) ends_.pop_front();
    return moved;
}

std::uint64_t ConnectionWatch::not_out() {
    look();
    return ends_.size();
}

bool ConnectionWatch::all_taken() {
    look();
    return acked_ >= stream_bytes_ && last_.queued == 0;
}

bool ConnectionWatch::all_out() {
    look();
    return !connections_.empty() && last_.queued == 0;
}

void ConnectionWatch::waiting() {
    if (!warned_) last_taken_ = Clock::now();
}

bool ConnectionWatch::stalled() {
    if (warned_ || !connected() || Clock::now() - last_taken_ < wait_) return false;
    warned_ = true;
    return true;
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::stall_at() const {
    if (warned_) return std::nullopt;
    return last_taken_ + wait_;
}

std::optional<ConnectionWatch::Clock::duration> ConnectionWatch::taken() {
    const auto now = Clock::now();
    std::optional<Clock::duration> stall;
    if (warned_) stall = now - last_taken_;
    warned_ = false;
    last_taken_ = now;
    return stall;
}

namespace {

std::string head(const std::string& owner, const std::string& address) {
    return (owner.empty() ? "" : owner + ": ") + "output " + address;
}

}  // namespace

std::string stalled_text(const std::string& owner, const std::string& address, std::chrono::milliseconds wait,
                         const std::string& held) {
    return head(owner, address) + " is connected but has taken nothing for " + std::to_string(wait.count()) +
           " ms; holding for it: " + held + "; it is waited for (slow is not dead)";
}

std::string resumed_text(const std::string& owner, const std::string& address, ConnectionWatch::Clock::duration stall) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
    return head(owner, address) + " takes again after " + std::to_string(ms / 1000) + "." +
           std::to_string(ms % 1000 / 100) + " s";
}

std::string given_up_text(const std::string& owner, const std::string& address, const std::string& cause,
                          const std::string& scan, std::uint64_t count) {
    return head(owner, address) + " " + cause + "; given up for " + scan + ": " + std::to_string(count) +
           " messages it did not get";
}

std::string gone_cause(std::chrono::milliseconds wait) {
    return "had no connection for " + std::to_string(wait.count()) + " ms";
}

}  // namespace kel
