#pragma once
// A test rig around one merger over real sockets: one DEALER sender per
// merger input, one ROUTER sink per merger output, and helpers that drive the
// merger one poll cycle at a time and read what reached the sinks.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kel/fabric.hpp"

namespace merger_test {

using kel::Value;

// A scan message of input `input`: type, scan_id, scan_type, the sender
// `src` and a per-input counter `in<input>`. Short type names: start,
// collect, stop, stop_force.
Value msg(const std::string& type, const Value& scan, int input, int n, const Value& scan_type = "sweep");
Value start(const Value& scan, int input, int n = 0);
Value collect(const Value& scan, int input, int n);
Value stop(const Value& scan, int input, int n);
Value stop_force(const Value& scan, int input);

// "collect 7 src1 in0=1 in1=1" for a merged record (the `in` keys in the
// record's key order, which is the merge order); "stop 7 synthetic ladder"
// for a record of only type, scan_id and scan_type.
std::string summary(const Value& record);
std::vector<std::string> summaries(const std::vector<Value>& records);

// One poll cycle's messages: (input index, message).
using Cycle = std::vector<std::pair<int, Value>>;

class Rig {
public:
    // `filters`: one entry per merger output. The sentinel scan that ends
    // every drain has scan_type "end": filters that should see the sentinel
    // list "end".
    Rig(int inputs, std::vector<kel::Worker::Filter> filters = {std::nullopt});

    std::vector<kel::InputAddress> input_addresses() const;
    std::vector<kel::OutputTriple> output_triples() const;
    // Makes the DEALER senders of the inputs below `count` (all by default)
    // that have none yet, after the merger has bound those inputs: a sender
    // that tries a free ephemeral port before it is bound may connect to
    // itself and never reach the merger.
    void connect_senders(int count = -1);

    kel::Worker& sender(int input) { return *senders_[input]; }
    // Gives input `input` a sender over a new connection, as a sender that
    // gave the merger up makes its socket anew; the sender before it stays
    // open and is returned, so that it can still send what a given-up
    // connection had on its way.
    kel::Worker& connect_anew(int input);
    // Closes the senders connect_anew replaced (what they sent was read).
    void close_earlier() { earlier_senders_.clear(); }
    kel::Worker& sink(int output) { return *sinks_[output]; }

    // Sends the messages, waits until each named input is readable at the
    // merger, then runs exactly one poll cycle.
    void cycle(kel::AlignWorkerStop& merger, const Cycle& sends);
    void cycles(kel::AlignWorkerStop& merger, const std::vector<Cycle>& all);

    // Runs a sentinel scan through the merger and returns every record that
    // reached sink `output` before it.
    std::vector<Value> drain(kel::AlignWorkerStop& merger, int output = 0);
    // Drains every sink (one sentinel scan for all).
    std::vector<std::vector<Value>> drain_all(kel::AlignWorkerStop& merger);
    // The replies at sender `input`: waits for `expected` of them, then takes
    // any further one that is already there (call after drain).
    std::vector<Value> replies(int input, std::size_t expected = 0);

private:
    int n_inputs_;
    std::vector<int> input_ports_;
    std::vector<int> sink_ports_;
    std::vector<kel::Worker::Filter> filters_;
    std::vector<std::unique_ptr<kel::Worker>> sinks_;
    std::vector<std::unique_ptr<kel::Worker>> senders_;
    std::vector<std::unique_ptr<kel::Worker>> earlier_senders_;
    int sentinel_ = 0;
};

// The three mergers that align per scan, made on a rig's inputs and outputs.
enum class StopKind { Stop, Ack, Dynamic };
const char* kind_name(StopKind kind);
std::unique_ptr<kel::AlignWorkerStop> stop_merger(StopKind kind, const Rig& rig, const std::string& name,
                                                  const kel::MergerSettings& settings = {});

// Receives one record at a ROUTER sink within `timeout`.
std::optional<Value> receive(kel::Worker& sink, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same while running poll cycles of `merger` with no wait, so that its
// outputs hand on the frames they hold.
std::optional<Value> receive(kel::AlignWorkerStop& merger, kel::Worker& sink,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Log records of the merger logger, captured for the life of the object at
// the given level.
class LogCapture {
public:
    explicit LogCapture(int level = kel::logging::DEBUG);
    ~LogCapture();
    std::vector<kel::logging::LogRecord> records;
    // Records whose text contains `text` (at `level`, when given).
    std::vector<std::string> matching(const std::string& text, std::optional<int> level = std::nullopt) const;

private:
    std::shared_ptr<kel::logging::CallbackHandler> handler_;
};

}  // namespace merger_test
