#pragma once
// ScanConnections: which connection each open scan takes on each input of a
// stop merger, which scan's start waits behind which, and when a scan's
// connection ends it. The rules, all of them (the alignment only asks
// `holds` before a scan's first step):
//
//   Which connection: an input's queue of a scan takes the connection its
//   detector_scan_start came over (PeerConnection). A socket made anew is a
//   new connection of a new sender; ZeroMQ's reconnect of a kept socket a new
//   connection of the same sender (known by the routing id it set).
//
//   What waits: a sender that gives the merger up makes its socket anew and
//   starts its next scan over the new connection, and ZeroMQ reads its
//   sockets in turn, so that start and what follows it may be read before
//   the old socket's last records. So scans that one input started over
//   different connections go downstream one after the other: once the first
//   step of one has gone out, the first step of each other waits until that
//   one's detector_scan_stop has gone out or it has ended. Which goes first
//   is the one whose first step forms first (the inputs that run one
//   connection give the order). Scans of one connection may run at once.
//   What a waiting scan's inputs send meanwhile is queued for it and counts
//   in the byte budget like any queued record. One INFO line says that a
//   scan waits, for which, and what ends the wait.
//
//   What ends a scan a start waits behind (as a stop_force ends it, with one
//   WARNING, ScanEndings): its connection has closed and all it delivered
//   has been read (left, cut or closed); its connection, still open, has
//   sent nothing for the peer wait while the newer start waits (silent); a
//   stop_force names it. The same read-out rule ends a scan whose
//   connection closed without its stop while its input goes on over another.
//
//   Reading: a socket reads the queues of its connections in turn, one
//   message of each that has one, so the merger cannot read an older
//   connection's records without reading the newer ones'. Past the byte
//   budget an input is read for a scan whose queue on it is empty only while
//   that scan's connection still brings something: once other connections
//   have had their turns without one of its records, its connection has
//   nothing waiting (`dry`), and the input is held (its senders wait) until
//   that connection's kernel receives something again, or the scan ends.
//   What the newer connections bring while the older scan is read out is
//   held for the scans that wait: once their sender has sent all it will
//   (its connection closed, or its FIN came), that is a backlog, and a fresh
//   socket per scan gets every scan whole. While it still sends, past the
//   budget the scans that wait on the input may hold, for each connection
//   they came over, one endpoint queue (the queue setting, and one) of
//   messages and what socket buffers hold (1 MiB; a sender's FIN comes only
//   once what it sent has left them): beyond both the older scan
//   could only complete by holding more, and ends (crowded), so that the
//   scans that wait go on. Two senders running their own scans on one input
//   so get each scan either whole or ended, told, within the budget.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/scan_endings.hpp"
#include "kel/fabric/scan_queues.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class ScanConnections {
public:
    using Clock = std::chrono::steady_clock;

    // `owner` names the merger in its lines; `settings` give the peer wait
    // and the endpoint queue.
    ScanConnections(std::string owner, const MergerSettings& settings);

    // A message that input `index` delivered over `from` was read: the
    // queues of that input learn whether their connection still brings
    // something, and whether their sender went on over a newer connection.
    void read(StreamMap& scans, std::size_t index, const PeerConnection& from);
    // Input `index` started scan `scan_id` over `from`: the input's open scans
    // of other connections are marked (left for another sender's start,
    // superseded by their own sender's newer connection) and waited for.
    void started(StreamMap& scans, std::size_t index, const Value& scan_id, const PeerConnection& from);

    // The scans downstream (their first step went out, their stop has not),
    // taken once for a pass over the scans (a scan that goes out or stops
    // changes them).
    using Downstream = std::vector<std::pair<const Value*, const ScanQueues*>>;
    static Downstream downstream(const StreamMap& scans);
    // Whether scan `scan_id`'s first step waits: a scan `ahead` that one of
    // its inputs started over another connection. `holds` tells it once, at
    // INFO on `log`, and has the scan ahead waited for.
    bool waits(const Downstream& ahead, const Value& scan_id, const ScanQueues& queues) const;
    bool holds(StreamMap& scans, const Downstream& ahead, const Value& scan_id, ScanQueues& queues,
               logging::Logger& log);
    // The scan that a start waits behind named `scan_id`, and the input and
    // scan that wait; none when no start waits behind it.
    std::optional<ScanEnding> forced(const StreamMap& scans, const Value& scan_id) const;

    // For the byte budget: whether reading the input of `queue` (empty, not
    // stopped, of a scan the input went on from over another connection) may
    // bring its records: its connection has something waiting, or is closed
    // and not read out.
    bool may_deliver(const MessageQueue& queue) const;
    // Whether a scan that goes out waits on an input whose queue of it is
    // empty and whose connection has nothing waiting: reading would only
    // add to what waits (its senders are held until that connection
    // receives something, or the scan ends).
    bool stalled_on_a_wait(const StreamMap& scans) const;

    // Looks again, at most every few tens of milliseconds, at the
    // connections of the scans a start waits behind: which closed, which
    // have nothing waiting (also when nothing of their input is left to
    // read: `drained`), and which of those received something again. Cheap
    // between looks.
    void look(StreamMap& scans, const std::function<bool(std::size_t)>& drained);
    // Connections of the inputs were made or lost: the next look asks anew.
    void news(StreamMap& scans);
    // Whether a queue's connection has closed (looked at anew at most every
    // few tens of milliseconds, or after news).
    bool closed(const MessageQueue& queue) const;
    // Whether an open scan waits on a connection's close, read-out or silence
    // (cycles look again soon).
    bool pending(const StreamMap& scans) const;

    // The scans that input `index`'s left, cut or closed connections end now
    // (ScanEndings::cut_off): nothing more of the connection can come.
    // `drained` tells whether nothing of the input is left to read;
    // `connected_besides` whether the input has a live connection other than
    // a queue's.
    std::vector<ScanEnding> cut_off(StreamMap& scans, std::size_t index, const std::function<bool()>& drained,
                                    const std::function<bool(const MessageQueue&)>& connected_besides);
    // The scans a newer start waits behind that end now: those whose
    // connection has been silent for the peer wait while that start waits (it
    // has nothing waiting, and received nothing since: a sender held back by
    // the budget is not silent); and, `past_budget`, those crowded out: their
    // queue of an input is empty, their connection may bring its records and
    // its sender goes on sending, and the scans that wait on that input hold
    // more than one endpoint queue of its messages for each connection they
    // came over.
    std::vector<ScanEnding> stalled(const StreamMap& scans, bool past_budget) const;
    // When the next silence is due.
    std::optional<Clock::time_point> next_silence(const StreamMap& scans) const;

private:
    // The scans of other connections of input `index` that wait behind
    // `queue`'s scan `scan_id` (their first step not out): the first, if
    // any, the messages of the input they hold, and a queue of each
    // connection they came over.
    struct Waiting {
        const Value* scan = nullptr;
        std::size_t messages = 0;
        std::size_t bytes = 0;
        std::vector<const MessageQueue*> over;
    };
    Waiting waiting(const StreamMap& scans, std::size_t index, const Value& scan_id, const MessageQueue& queue) const;
    const Value* waiter(const StreamMap& scans, std::size_t index, const Value& scan_id,
                        const MessageQueue& queue) const {
        return waiting(scans, index, scan_id, queue).scan;
    }
    // Whether the scans that wait behind `queue`'s scan crowd it out (stalled).
    bool crowded(const Waiting& w, const MessageQueue& queue) const;
    // The queue of a scan downstream that `scan_id` waits behind, and its scan.
    struct Blocker {
        const Value* scan = nullptr;
        std::size_t input = 0;
    };
    Blocker blocker(const Downstream& ahead, const Value& scan_id, const ScanQueues& queues) const;

    std::string owner_;
    std::chrono::milliseconds peer_wait_;
    std::size_t endpoint_queue_;  // messages one connection's endpoint queue holds
    Clock::time_point last_look_{};
};

}  // namespace kel
