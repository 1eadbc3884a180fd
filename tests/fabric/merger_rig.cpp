/*
 * Builds test scan messages, turns received records into one-line summaries, and runs one merger
 * over real sockets through the Rig. The Rig picks free ports for inputs and sinks and binds the
 * sinks when it is built; senders come later through connect_senders, once the merger has bound
 * its inputs. cycle sends, waits until the merger's inputs are readable, then runs exactly one
 * poll_once, so each step of a test is deterministic. drain_all pushes a fresh sentinel scan
 * through all inputs and reads each sink up to it. LogCapture diverts the fabric logger into a
 * list for its lifetime.
 */
#include "merger_rig.hpp"

#include <gtest/gtest.h>

#include "kel_test/ports.hpp"

namespace merger_test {

using namespace std::chrono_literals;

namespace {

// Any other short name, such as "stop_force", passes through unchanged as the wire type.
std::string long_type(const std::string& t) {
    if (t == "start") return "detector_scan_start";
    if (t == "collect") return "detector_scan_collect";
    if (t == "stop") return "detector_scan_stop";
    return t;
}

// A type that is not text is shown through kel::repr instead of being rejected, so malformed
// records still summarise.
std::string short_type(const Value& t) {
    if (!t.is_text()) return kel::repr(t);
    const std::string& s = t.as_text();
    if (s == "detector_scan_start") return "start";
    if (s == "detector_scan_collect") return "collect";
    if (s == "detector_scan_stop") return "stop";
    return s;
}

// "-" marks an absent key, since get yields null for it, so "stop -" means a record without
// scan_id.
std::string plain(const Value& v) {
    if (v.is_null()) return "-";
    return v.is_text() ? v.as_text() : kel::repr(v);
}

}  // namespace

// A null scan leaves out the scan_id key entirely. The counter key carries the input index: input
// 1 with n 3 gives "in1": 3, so a merged record shows which inputs went into it.
Value msg(const std::string& type, const Value& scan, int input, int n, const Value& scan_type) {
    Value m;
    m["type"] = long_type(type);
    if (!scan.is_null()) m["scan_id"] = scan;
    m["scan_type"] = scan_type;
    m["src"] = input;
    m["in" + std::to_string(input)] = n;
    return m;
}
Value start(const Value& scan, int input, int n) { return msg("start", scan, input, n); }
Value collect(const Value& scan, int input, int n) { return msg("collect", scan, input, n); }
Value stop(const Value& scan, int input, int n) { return msg("stop", scan, input, n); }
Value stop_force(const Value& scan, int input) { return msg("stop_force", scan, input, 0, "forced"); }

std::string summary(const Value& r) {
    std::string s = short_type(r.get("type")) + " " + plain(r.get("scan_id"));
    const kel::Map& m = r.as_map();
    // msg always adds src and an in-key, so a record holding exactly type, scan_id and scan_type
    // must have been built by the merger itself; it is shown as synthetic.
    if (m.size() == 3 && m.contains("type") && m.contains("scan_id") && m.contains("scan_type"))
        return s + " synthetic " + plain(r.get("scan_type"));
    if (m.contains("src")) s += " src" + plain(r.get("src"));
    // A key must be longer than two characters, so a bare "in" key is skipped.
    for (const auto& [k, v] : m)
        if (k.size() > 2 && k.compare(0, 2, "in") == 0) s += " " + k + "=" + plain(v);
    return s;
}

std::vector<std::string> summaries(const std::vector<Value>& records) {
    std::vector<std::string> out;
    for (const Value& r : records) out.push_back(summary(r));
    return out;
}

// One sink per filter entry: the default {nullopt} gives a single unfiltered output.
Rig::Rig(int inputs, std::vector<kel::Worker::Filter> filters) : n_inputs_(inputs), filters_(std::move(filters)) {
    for (int i = 0; i < inputs; ++i) input_ports_.push_back(kel_test::free_port());
    for (std::size_t k = 0; k < filters_.size(); ++k) {
        int port = kel_test::free_port();
        sink_ports_.push_back(port);
        sinks_.push_back(std::make_unique<kel::Worker>(kel::ROUTER, "127.0.0.1", port, false));
    }
}

std::vector<kel::InputAddress> Rig::input_addresses() const {
    std::vector<kel::InputAddress> out;
    for (int port : input_ports_) out.push_back({"127.0.0.1", port});
    return out;
}

std::vector<kel::OutputTriple> Rig::output_triples() const {
    std::vector<kel::OutputTriple> out;
    // filters_[k] belongs to sink_ports_[k]; both were filled in the same constructor loop.
    for (std::size_t k = 0; k < sink_ports_.size(); ++k) out.push_back({"127.0.0.1", sink_ports_[k], filters_[k]});
    return out;
}

void Rig::connect_senders(int count) {
    // A negative or too-large count means all inputs. Starting at senders_.size() makes repeated
    // calls add only the missing senders, in index order.
    if (count < 0 || count > n_inputs_) count = n_inputs_;
    for (int i = static_cast<int>(senders_.size()); i < count; ++i)
        senders_.push_back(std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", input_ports_[i]));
}

kel::Worker& Rig::connect_anew(int input) {
    // The old Worker is moved into earlier_senders_, not destroyed, so the returned reference
    // stays valid until close_earlier.
    earlier_senders_.push_back(std::move(senders_[input]));
    senders_[input] = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", input_ports_[input]);
    return *earlier_senders_.back();
}

void Rig::cycle(kel::AlignWorkerStop& merger, const Cycle& sends) {
    for (const auto& [input, m] : sends) senders_[input]->send_dumps(m);
    // Without this wait, poll_once could run before the bytes arrive and the cycle would merge
    // nothing. A failed ASSERT returns only from cycle.
    for (const auto& [input, m] : sends) ASSERT_TRUE(merger.inputs[input]->poll_in(5000)) << "input " << input;
    // Zero wait because readiness was already confirmed; the assert requires the cycle to report
    // work.
    ASSERT_TRUE(merger.poll_once(0ms));
}

void Rig::cycles(kel::AlignWorkerStop& merger, const std::vector<Cycle>& all) {
    for (const Cycle& c : all) cycle(merger, c);
}

std::vector<std::vector<Value>> Rig::drain_all(kel::AlignWorkerStop& merger) {
    // Each drain gets its own id ("END0", "END1", ...), so a later drain never stops at an earlier
    // sentinel still in flight.
    Value scan = "END" + std::to_string(sentinel_++);
    Cycle starts;
    // The sentinel has scan_type "end"; a sink whose filter lacks "end" never sees it, and that
    // sink's loop fails after receive's timeout.
    for (int i = 0; i < n_inputs_; ++i) starts.emplace_back(i, msg("start", scan, i, 0, "end"));
    cycle(merger, starts);
    std::vector<std::vector<Value>> got(sinks_.size());
    for (std::size_t k = 0; k < sinks_.size(); ++k) {
        while (true) {
            // The sentinel record itself is not returned; everything received before it is.
            auto r = receive(merger, *sinks_[k]);
            if (!r) {
                ADD_FAILURE() << "sink " << k << " never saw the sentinel scan";
                break;
            }
            if (r->get("scan_id") == scan) break;
            got[k].push_back(*r);
        }
    }
    return got;
}

// Runs the full drain_all, so every sink is emptied, not only the one returned.
std::vector<Value> Rig::drain(kel::AlignWorkerStop& merger, int output) { return drain_all(merger)[output]; }

// Waits up to 5 s per reply until `expected` arrive, then takes any further reply that comes
// within 100 ms. With expected 0, only the second loop runs.
std::vector<Value> Rig::replies(int input, std::size_t expected) {
    std::vector<Value> out;
    while (out.size() < expected && senders_[input]->poll_in(5000)) out.push_back(senders_[input]->recv_loads());
    while (senders_[input]->poll_in(100)) out.push_back(senders_[input]->recv_loads());
    return out;
}

const char* kind_name(StopKind kind) {
    switch (kind) {
    case StopKind::Stop: return "AlignWorkerStop";
    case StopKind::Ack: return "AlignWorkerStopAck";
    case StopKind::Dynamic: return "AlignWorkerStopDynamic";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::unique_ptr<kel::AlignWorkerStop> stop_merger(StopKind kind, const Rig& rig, const std::string& name,
                                                  const kel::MergerSettings& settings) {
    switch (kind) {
    case StopKind::Stop:
        return std::make_unique<kel::AlignWorkerStop>(name, rig.input_addresses(), rig.output_triples(), nullptr,
                                                      settings);
    case StopKind::Ack:
        return std::make_unique<kel::AlignWorkerStopAck>(name, rig.input_addresses(), rig.output_triples(), nullptr,
                                                         settings);
    case StopKind::Dynamic:
        // The dynamic merger also takes its own address on a fresh free port and the logger name,
        // in a different argument order.
        return std::make_unique<kel::AlignWorkerStopDynamic>(name, "127.0.0.1", kel_test::free_port(), nullptr,
                                                             rig.input_addresses(), rig.output_triples(),
                                                             kel::kFabricLoggerName, settings);
    }
    return nullptr;
}

std::optional<Value> receive(kel::AlignWorkerStop& merger, kel::Worker& sink, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so the timeout bounds the whole wait, not each 10 ms sink poll.
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    while (!sink.poll_in(10)) {
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        // A non-blocking poll_once between sink polls lets the merger flush frames its outputs
        // still hold.
        merger.poll_once(std::chrono::milliseconds(0));  // hands on what its outputs hold
    }
    // The record is already readable, so zero wait suffices.
    return receive(sink, std::chrono::milliseconds(0));
}

std::optional<Value> receive(kel::Worker& sink, std::chrono::milliseconds timeout) {
    if (!sink.poll_in(timeout.count())) return std::nullopt;
    auto frames = sink.recv_multipart();
    // A ROUTER delivers an identity frame plus the payload; any other count counts as a test
    // failure.
    if (frames.size() != 2) {
        ADD_FAILURE() << "sink got a message of " << frames.size() << " frames";
        return std::nullopt;
    }
    return kel::decode(frames[1].buf);
}

LogCapture::LogCapture(int level) {
    // The callback captures this, which is why the destructor must remove the handler.
    handler_ = std::make_shared<kel::logging::CallbackHandler>(
        [this](const kel::logging::LogRecord& r) { records.push_back(r); });
    auto& logger = kel::logging::getLogger(kel::kFabricLoggerName);
    logger.set_level(level);
    logger.add_handler(handler_);
    // Without this, captured records would also reach the parent loggers' handlers.
    logger.propagate = false;
}

LogCapture::~LogCapture() {
    auto& logger = kel::logging::getLogger(kel::kFabricLoggerName);
    logger.remove_handler(handler_);
    // Resets to NOTSET and propagation on, whatever they were before the capture.
    logger.set_level(kel::logging::NOTSET);
    logger.propagate = true;
}

std::vector<std::string> LogCapture::matching(const std::string& text, std::optional<int> level) const {
    std::vector<std::string> out;
    for (const auto& r : records)
        if (r.msg.find(text) != std::string::npos && (!level || r.levelno == *level)) out.push_back(r.msg);
    return out;
}

}  // namespace merger_test
