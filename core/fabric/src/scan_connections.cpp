#include "kel/fabric/scan_connections.hpp"

#include <algorithm>

namespace kel {

namespace {

// How often a queue's connection is looked at (system calls) between news of
// the inputs' connections.
constexpr std::chrono::milliseconds kLook(50);

// What a connection's socket buffers (the sender's and this host's) may
// hold of what its sender has sent, unseen by the merger.
constexpr std::size_t kSocketBuffers = std::size_t{1} << 20;

std::string input_text(std::size_t index) { return "input " + std::to_string(index); }

// Whether two queues of one input came over different connections.
bool apart(const MessageQueue& a, const MessageQueue& b) {
    return a.connection.known() && b.connection.known() && !a.connection.same_connection(b.connection);
}

// Whether a queue's connection is one its sender went on from: ZeroMQ makes
// a sender's connection anew only once the old one has closed (a record of
// the old one read after the new one's start leaves the new one's scan be).
bool left_behind(MessageQueue& q) {
    if (!q.closed) q.closed = q.connection.closed();
    return q.closed;
}

}  // namespace

ScanConnections::ScanConnections(std::string owner, const MergerSettings& settings)
    : owner_(std::move(owner)), peer_wait_(settings.peer_wait),
      endpoint_queue_(static_cast<std::size_t>(std::max(settings.queue, 0)) + 1) {}

void ScanConnections::read(StreamMap& scans, std::size_t index, const PeerConnection& from) {
    if (!from.known()) return;
    const auto now = Clock::now();
    const std::uint64_t key = from.key();
    for (auto& [id, queues] : scans) {
        MessageQueue* q = queues.find(index);
        if (!q || q->stopped || !q->connection.known()) continue;
        if (q->connection.same_connection(from)) {
            q->run.clear();
            q->dry = false;
            q->heard = now;
            continue;
        }
        if (q->connection.same_sender(from) && left_behind(*q)) q->superseded = true;
        if (q->read_out) continue;
        if (q->closed && !q->passed_first) {
            // counted from the close on; the socket may have read this one ahead
            q->passed_first = true;
            q->run.clear();
            continue;
        }
        auto it = std::find_if(q->run.begin(), q->run.end(), [&](const auto& r) { return r.first == key; });
        if (it == q->run.end()) it = q->run.insert(q->run.end(), {key, 0});
        if (++it->second < kReadOutRun) continue;
        // what its kernel has received by now: more, and it has its turn again (look)
        if (!q->dry) q->bytes_in = q->connection.bytes_received();
        q->dry = true;
        if (q->closed) {
            q->read_out = true;
            q->run.clear();
        }
    }
}

void ScanConnections::started(StreamMap& scans, std::size_t index, const Value& scan_id, const PeerConnection& from) {
    if (!from.known()) return;
    for (auto& [id, queues] : scans) {
        MessageQueue* q = queues.find(index);
        if (same_scan_id(id, scan_id) || !q || q->stopped || !q->connection.known() ||
            q->connection.same_connection(from))
            continue;
        if (q->connection.same_sender(from)) {
            if (left_behind(*q)) q->superseded = true;
        } else if (!q->left) {
            q->left = true;
            q->left_for = scan_id;
        }
        if (!q->waited_since) q->waited_since = Clock::now();
    }
}

ScanConnections::Downstream ScanConnections::downstream(const StreamMap& scans) {
    Downstream ahead;
    for (const auto& [id, queues] : scans)
        if (queues.start_sent && !queues.stop_sent) ahead.emplace_back(&id, &queues);
    return ahead;
}

ScanConnections::Blocker ScanConnections::blocker(const Downstream& ahead, const Value& scan_id,
                                                  const ScanQueues& queues) const {
    if (queues.start_sent) return {};
    for (const auto& [index, queue] : queues) {
        for (const auto& [id, other] : ahead) {
            if (same_scan_id(*id, scan_id)) continue;
            const MessageQueue* q = other->find(index);
            if (q && apart(*q, queue)) return {id, index};
        }
    }
    return {};
}

bool ScanConnections::waits(const Downstream& ahead, const Value& scan_id, const ScanQueues& queues) const {
    return blocker(ahead, scan_id, queues).scan != nullptr;
}

bool ScanConnections::holds(StreamMap& scans, const Downstream& ahead, const Value& scan_id, ScanQueues& queues,
                            logging::Logger& log) {
    const Blocker b = blocker(ahead, scan_id, queues);
    if (!b.scan) return false;
    // the scan downstream is waited for from now at the latest
    if (ScanQueues* ahead = scans.find(*b.scan))
        if (MessageQueue* q = ahead->find(b.input); q && !q->waited_since) q->waited_since = Clock::now();
    if (!queues.wait_told) {
        queues.wait_told = true;
        const std::string ahead = "scan " + repr(*b.scan);
        log.info(owner_ + ": scan " + repr(scan_id) + " waits for " + ahead + ": " + input_text(b.input) +
                   " started them over different connections, so its detector_scan_start goes out after the "
                   "detector_scan_stop of " + ahead + ", which ends once its stop comes, once its connection has "
                   "closed and all it delivered has been read, or once that connection has sent nothing for " +
                   std::to_string(peer_wait_.count()) + " ms while this scan waits (a stop_force naming " + ahead +
                   " ends it at once)");
    }
    return true;
}

ScanConnections::Waiting ScanConnections::waiting(const StreamMap& scans, std::size_t index, const Value& scan_id,
                                                  const MessageQueue& queue) const {
    Waiting w;
    for (const auto& [id, other] : scans) {
        if (other.start_sent || same_scan_id(id, scan_id)) continue;
        const MessageQueue* q = other.find(index);
        if (!q || !apart(*q, queue)) continue;
        if (!w.scan) w.scan = &id;
        w.messages += q->size();
        w.bytes += queued_bytes(*q);
        if (std::none_of(w.over.begin(), w.over.end(),
                         [&](const MessageQueue* seen) { return seen->connection.same_connection(q->connection); }))
            w.over.push_back(q);
    }
    return w;
}

bool ScanConnections::crowded(const Waiting& w, const MessageQueue& queue) const {
    // a sender that has sent all it will leaves a backlog, read out whole;
    // its last part may still be in its host's socket buffers, unseen
    return w.messages > endpoint_queue_ * w.over.size() && w.bytes > kSocketBuffers * w.over.size() &&
           queue.empty() && !queue.dry && !closed(queue) && !queue.connection.finished();
}

std::optional<ScanEnding> ScanConnections::forced(const StreamMap& scans, const Value& scan_id) const {
    const ScanQueues* queues = scans.find(scan_id);
    if (!queues) return std::nullopt;
    for (const auto& [index, queue] : *queues) {
        if (queue.stopped || !queue.waited_since) continue;
        if (const Value* w = waiter(scans, index, scan_id, queue)) return ScanEndings::forced(scan_id, index, *w);
    }
    return std::nullopt;
}

bool ScanConnections::may_deliver(const MessageQueue& queue) const {
    return queue.closed ? !queue.read_out : !queue.dry;
}

bool ScanConnections::stalled_on_a_wait(const StreamMap& scans) const {
    const auto ahead = downstream(scans);
    for (const auto& [scan_id, queues] : scans) {
        if (waits(ahead, scan_id, queues)) continue;
        for (const auto& [index, queue] : queues)
            if (queue.empty() && !queue.stopped && queue.waited_since && !may_deliver(queue)) return true;
    }
    return false;
}

bool ScanConnections::closed(const MessageQueue& queue) const {
    if (queue.closed) return true;
    const auto now = Clock::now();
    if (now - queue.looked < kLook) return false;
    queue.looked = now;
    queue.closed = queue.connection.closed();
    return queue.closed;
}

void ScanConnections::look(StreamMap& scans, const std::function<bool(std::size_t)>& drained) {
    const auto now = Clock::now();
    if (now - last_look_ < kLook) return;
    last_look_ = now;
    for (auto& [id, queues] : scans) {
        for (auto& [index, q] : queues) {
            if (q.stopped || !q.connection.known() || !q.waited_since || closed(q)) continue;
            // nothing of the input left to read: nothing of this connection either
            if (!q.dry && drained(index)) q.dry = true;
            if (!q.dry) continue;
            // a connection that received something has its turn again
            const auto received = q.connection.bytes_received();
            if (!received) continue;
            if (q.bytes_in && *received != *q.bytes_in) {
                q.heard = now;
                q.dry = false;
                q.run.clear();
            }
            q.bytes_in = received;
        }
    }
}

void ScanConnections::news(StreamMap& scans) {
    for (auto& [id, queues] : scans)
        for (auto& [index, queue] : queues) queue.looked = {};
}

bool ScanConnections::pending(const StreamMap& scans) const {
    for (const auto& [id, queues] : scans)
        for (const auto& [index, q] : queues)
            if (!q.stopped && (q.superseded || q.left || q.waited_since || closed(q))) return true;
    return false;
}

std::vector<ScanEnding> ScanConnections::cut_off(StreamMap& scans, std::size_t index,
                                                 const std::function<bool()>& drained,
                                                 const std::function<bool(const MessageQueue&)>& connected_besides) {
    std::optional<bool> quiet;  // nothing of the input left to read: asked once
    auto read = [&](const MessageQueue& q) {
        if (q.read_out) return true;
        if (!quiet) quiet = drained();
        return *quiet;
    };
    return ScanEndings::cut_off(scans, index, [&](const MessageQueue& q) {
        const bool is_closed = closed(q);
        // the old connection's last records may still bring their stops
        if (q.superseded) return read(q);
        if (!is_closed || !read(q)) return false;
        // a scan whose sender has no other connection is left to the gone rule
        return q.left || connected_besides(q);
    });
}

std::vector<ScanEnding> ScanConnections::stalled(const StreamMap& scans, bool past_budget) const {
    std::vector<ScanEnding> ending;
    const auto now = Clock::now();
    for (const auto& [id, queues] : scans) {
        for (const auto& [index, q] : queues) {
            if (q.stopped || !q.connection.known()) continue;
            const bool quiet = q.waited_since && !q.closed && q.dry;
            const bool may_crowd = past_budget && queues.start_sent && !queues.stop_sent && q.empty();
            if (!quiet && !may_crowd) continue;
            const Waiting w = waiting(scans, index, id, q);
            if (!w.scan) continue;
            if (quiet && now >= std::max(*q.waited_since, q.heard) + peer_wait_) {
                ending.push_back(ScanEndings::silent(id, index, *w.scan, peer_wait_));
                break;
            }
            if (may_crowd && crowded(w, q)) {
                ending.push_back(ScanEndings::crowded(id, index, *w.scan, w.messages, endpoint_queue_ * w.over.size()));
                break;
            }
        }
    }
    return ending;
}

std::optional<ScanConnections::Clock::time_point> ScanConnections::next_silence(const StreamMap& scans) const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, queues] : scans) {
        for (const auto& [index, q] : queues) {
            if (q.stopped || !q.waited_since || q.closed || !q.dry || !waiter(scans, index, id, q)) continue;
            const auto at = std::max(*q.waited_since, q.heard) + peer_wait_;
            if (!next || at < *next) next = at;
        }
    }
    return next;
}

}  // namespace kel
