/*
 * Follows the connections of one `Worker`'s socket through a socket monitor and works out how much
 * of what was handed to it reached the consumer. `handed` records where each message ends in the
 * outgoing byte stream. `sync` takes the monitor's state of live and closed connections, with
 * their acknowledged and queued byte counts. `advance` turns those counts, less the handshake and
 * plus `base_`, into the offsets `written_` and `acked_`, and drops messages that are
 * acknowledged. `closed` counts the messages a closed connection was carrying as lost. The timing
 * helpers report an output gone (no connection for `wait_`) or stalled, and the text helpers word
 * these reports.
 */
#include "kel/fabric/connection_watch.hpp"

#include <algorithm>
#include <mutex>

#include "monitor_reader.hpp"

namespace kel {

namespace {

// The name ZeroMQ's handshake gives a socket type.
std::size_t type_name_length(int type) {
    // Length of the socket-type name sent in the handshake: "DEALER" is 6. An unknown type gives
    // 0.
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

// An integer port is used as it is; a text port is parsed by `stoi`, and an unparsable one gives
// 0.
int port_number(const Value& port) {
    if (port.is_int()) return static_cast<int>(port.as_int());
    try {
        return std::stoi(port.as_text());
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

ConnectionWatch::ConnectionWatch(Worker& worker, std::chrono::milliseconds wait) : worker_(worker), wait_(wait) {
    // The connection a socket made before its monitor started is never
    // reported: the socket is made anew with the monitor in place.
    renew();
}

ConnectionWatch::~ConnectionWatch() { stop(); }

// Does nothing when not watching.
void ConnectionWatch::stop() {
    if (!state_) return;
    detail::MonitorReader::unwatch(worker_.sock);
    state_.reset();
    live_ = 0;
}

void ConnectionWatch::renew() {
    stop();
    unconnected_since_ = Clock::now();
    messages_.clear();
    // A new socket starts a new byte stream, so every offset and count starts again at zero.
    stream_bytes_ = done_ = written_ = acked_ = base_ = lost_ = closed_through_ = 0;
    last_ = {};
    last_taken_ = Clock::now();
    warned_ = false;
    sealed_ = false;
    worker_.renew([this](zmq::socket_t& sock) { start_on(sock); });
}

void ConnectionWatch::start_on(zmq::socket_t& sock) {
    state_ = detail::MonitorReader::of(worker_.context()).watch(sock, port_number(worker_.port), worker_.connects());
    unconnected_since_ = state_->unconnected_since;
}

// When nothing changed and no live count is asked for, it returns without taking the lock. Closed
// connections are swapped out under the lock and handled after it is released. Before `seal`, a
// closed connection's undelivered messages count as lost; after it, its count only advances
// delivery.
std::optional<ConnectionWatch::Wire> ConnectionWatch::sync(bool live) {
    if (!state_) return std::nullopt;
    const bool changed = state_->take_change();
    if (!changed && !live) return std::nullopt;
    std::deque<detail::ConnectionState::Closed> closed_now;
    std::optional<Wire> now;
    {
        std::lock_guard lock(state_->mutex);
        closed_now.swap(state_->closed);
        live_ = state_->live.size();
        unconnected_since_ = state_->unconnected_since;
        if (live) {
            const detail::WireCount c = state_->count_live();
            now = Wire{c.acked, c.queued};
        }
    }
    for (const auto& c : closed_now) {
        const auto count = c.count ? std::optional<Wire>(Wire{c.count->acked, c.count->queued}) : std::nullopt;
        if (!sealed_) {
            closed(count);
        } else if (count) {
            advance(*count);  // ended by the seal: what left goes on to the consumer
        }
    }
    if (now) advance(*now);
    if (!closed_now.empty() && on_closed_) on_closed_();
    return now;
}

void ConnectionWatch::advance(const Wire& now) {
    const std::uint64_t handshake = handshake_bytes();
    const std::uint64_t out = now.acked + now.queued;
    // Offsets only grow and never pass `stream_bytes_`. With handshake 113, `base_` 0,
    // `stream_bytes_` 1000, acked 613 and queued 100: written becomes 600, acked 500, and messages
    // ending at or before 500 are done.
    if (out > handshake) written_ = std::max(written_, std::min(stream_bytes_, base_ + (out - handshake)));
    if (now.acked > handshake) acked_ = std::max(acked_, std::min(stream_bytes_, base_ + (now.acked - handshake)));
    while (!messages_.empty() && messages_.front().end <= acked_) {
        done_ = messages_.front().end;
        messages_.pop_front();
    }
}

void ConnectionWatch::closed(const std::optional<Wire>& count) {
    Loss loss;
    if (count) {
        advance(*count);
        std::string last_scan;
        // What the connection had written and its consumer's kernel had not
        // acknowledged is lost with it, and so is the message it was writing.
        while (!messages_.empty() && done_ < written_) {
            const std::string& scan = messages_.front().scan;
            // Consecutive messages of the same scan name it once, so "a, b" lists the scans in
            // order.
            if (!scan.empty() && scan != last_scan) loss.scans += (loss.scans.empty() ? "" : ", ") + scan;
            last_scan = scan;
            ++loss.count;
            done_ = messages_.front().end;
            messages_.pop_front();
        }
    }
    closed_through_ = std::max(closed_through_, written_);
    // The next connection's stream starts with the first message left.
    base_ = written_ = acked_ = done_;
    last_ = {};
    if (loss.count == 0) return;
    lost_ += loss.count;
    losses_.push_back(std::move(loss));
}

void ConnectionWatch::update() { sync(false); }

bool ConnectionWatch::connected_besides(std::uint64_t inode) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->live_besides(inode);
}

void ConnectionWatch::seal() {
    update();          // connections that closed before count as lost
    sealed_ = true;    // one that closes from now on is ended here
    worker_.detach();  // no reconnection carries more to the consumer
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->seal_live();
}

bool ConnectionWatch::connected() {
    update();
    return live_ > 0;
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::unconnected_since() {
    update();
    return live_ == 0 ? unconnected_since_ : std::nullopt;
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
    const auto now = sync(true);
    return now ? *now : Wire{};
}

zmq::pollitem_t ConnectionWatch::change_item() const {
    // An item on the monitor's wake descriptor; with no watch the descriptor is -1.
    return {nullptr, state_ ? state_->wake : -1, ZMQ_POLLIN, 0};
}

std::uint64_t ConnectionWatch::handshake_bytes() const {
    // The greeting (64 bytes), then the READY command: its two header bytes,
    // the name "READY" with its length byte, and the Socket-Type property
    // (length byte, name, four length bytes, value); DEALER, ROUTER and REQ
    // add an Identity property (the socket's routing id, Worker::routing_id).
    std::uint64_t ready = 6 + 1 + 11 + 4 + type_name_length(worker_.type);
    if (worker_.type == ZMQ_DEALER || worker_.type == ZMQ_ROUTER || worker_.type == ZMQ_REQ)
        ready += 1 + 8 + 4 + worker_.routing_id().size();
    return 1 + 64 + 2 + ready;
}

void ConnectionWatch::handed(std::size_t size, bool more, std::string_view scan) {
    // Each frame counts its header plus its body. A message's end offset is recorded only at its
    // last frame, with the scan named in loss reports.
    stream_bytes_ += frame_header_bytes(size) + size;
    if (more) return;
    messages_.push_back({stream_bytes_, std::string(scan)});
    // Forget what was taken now and then, so the record stays small (a
    // kernel may hold thousands of small messages for a consumer).
    if (messages_.size() % 256 == 0) look();
}

bool ConnectionWatch::look() {
    const auto now = sync(true);
    if (!now) return false;
    // (after a closed connection `last_` starts again from nothing)
    const bool moved = now->acked > last_.acked || now->queued < last_.queued;
    last_ = *now;
    return moved;
}

std::uint64_t ConnectionWatch::not_out() {
    look();
    std::uint64_t n = 0;
    // Counts from the newest message back while the message ends past what was written.
    for (auto it = messages_.rbegin(); it != messages_.rend() && it->end > written_; ++it) ++n;
    return n;
}

// Adds the messages lost with closed connections to those not yet written.
std::uint64_t ConnectionWatch::not_taken() { return lost_ + not_out(); }

bool ConnectionWatch::all_taken() {
    look();
    return messages_.empty() && last_.queued == 0;
}

bool ConnectionWatch::all_out() {
    look();
    // Unlike `all_taken`, this needs a live connection.
    return live_ > 0 && last_.queued == 0;
}

std::vector<ConnectionWatch::Loss> ConnectionWatch::take_losses() {
    update();
    std::vector<Loss> out;
    out.swap(losses_);
    return out;
}

void ConnectionWatch::waiting() {
    // The stall clock is only moved while no warning stands, so a stall is timed from the last
    // take.
    if (!warned_) last_taken_ = Clock::now();
}

bool ConnectionWatch::stalled() {
    // Reports a stall once, and only while connected; `taken` clears the warning.
    if (warned_ || !connected() || Clock::now() - last_taken_ < wait_) return false;
    warned_ = true;
    return true;
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::stall_at() const {
    if (warned_) return std::nullopt;
    return last_taken_ + wait_;
}

// The stall's length is returned only if a warning was given, for `resumed_text`.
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
    // 2345 ms gives "2.3 s"; tenths are truncated, not rounded.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
    return head(owner, address) + " takes again after " + std::to_string(ms / 1000) + "." +
           std::to_string(ms % 1000 / 100) + " s";
}

std::string given_up_text(const std::string& owner, const std::string& address, const std::string& cause,
                          const std::string& scan, std::uint64_t count) {
    return head(owner, address) + " " + cause + "; given up for " + scan + ": " + std::to_string(count) +
           " messages it did not get";
}

std::string lost_text(const std::string& owner, const std::string& address, const ConnectionWatch::Loss& loss) {
    // "At least": a connection's count covers only the messages past what its consumer
    // acknowledged.
    return head(owner, address) + " lost its connection; at least " + std::to_string(loss.count) + " messages" +
           (loss.scans.empty() ? "" : " of scan " + loss.scans) + " did not reach the consumer";
}

std::string gone_cause(std::chrono::milliseconds wait) {
    return "had no connection for " + std::to_string(wait.count()) + " ms";
}

}  // namespace kel
