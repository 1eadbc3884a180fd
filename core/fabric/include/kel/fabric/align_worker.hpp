#pragma once
// AlignWorker: the plain merger. No notion of scans or message kinds: each
// pass takes exactly one message from every input, in the fixed order of the
// inputs, merges them (the later input winning on equal keys) and sends the
// merged record to every output, each applying its own filter. It never
// answers a sender. Its inputs hold at most MergerSettings::queue messages
// per sender; its outputs hold what a slow peer cannot take yet (HeldOutput),
// and past the byte budget no input is read until they have drained. A
// message that is no record is dropped with a counted WARNING naming the
// input and the sender (DroppedMessages). With one
// input, every record goes out as the frame it came in.
//
// It pairs messages by their place in each input's stream, so a sender whose
// connection was cut and made anew by ZeroMQ (what was in flight then may be
// lost, the rest read out of turn) may shift that pairing for good: the first
// message of a sender (one that set its routing id) over a new connection
// gives one WARNING naming the input and the sender. Other peers' connections
// never make it warn; each sender known holds its smallest message (what
// tells its connection), the oldest forgotten past 64 senders or the byte
// budget.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/fabric/dropped_messages.hpp"
#include "kel/fabric/held_output.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/wiring.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/value.hpp"

namespace kel {

class AlignWorker {
public:
    // Sets the process title to `name`, binds one ROUTER per input and
    // connects one DEALER per output.
    AlignWorker(std::string name, const std::vector<InputAddress>& inputs, const std::vector<OutputTriple>& outputs,
                const MergerSettings& settings = {});
    AlignWorker(const AlignWorker&) = delete;
    AlignWorker& operator=(const AlignWorker&) = delete;

    // Passes for ever, or until `stop` (when given) is set: then what the
    // outputs hold and ZeroMQ queues for them gets until the exit's one
    // deadline (end_deadline) to leave the process, what is left is
    // given up in one ERROR, which also counts the records of the pass that
    // never completed, and run returns. Errors of the messaging library end it.
    void run(const std::atomic<bool>* stop = nullptr);
    // Goes on with the current pass: waits up to `timeout` (negative: without
    // limit) for the input whose turn it is, and so on along the inputs.
    // True when the pass completed and its merged record was sent; false
    // when an input had nothing within `timeout` (the pass stays open).
    bool poll_once(std::chrono::milliseconds timeout);
    // Sends `data` to every output (see AlignWorkerStop::output).
    void output(const Value& data);

    std::string name;
    std::vector<std::unique_ptr<Worker>> inputs;
    std::vector<std::unique_ptr<HeldOutput>> outputs;
    // The records of the current pass, one per input so far, in input order.
    std::vector<Value> buffer;

private:
    // Waits until `input` has a message to read while the outputs are below
    // the budget, flushing what they hold; false when `give_up` came first.
    bool wait_for(Worker& input, std::optional<HeldOutput::Clock::time_point> give_up);

    // Tells a sender of input `index` that sends over a newer connection than
    // before (one WARNING each time).
    void note_connection(std::size_t index, const PeerConnection& from);

    logging::Logger* logger_;
    MergerSettings settings_;
    // Per input, the last connection of each of its latest senders that set an id.
    std::vector<std::deque<PeerConnection>> senders_;
    // The drops of messages that are no record, per input.
    DroppedMessages dropped_;
    std::vector<zmq::pollitem_t> items_;
};

}  // namespace kel
