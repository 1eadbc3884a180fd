// SIGTERM ends every node program in order: status 0, and what it had sent
// still reaches a peer that only comes up after the signal (the bounded exit
// flush), for each program that sends; a SIGTERM right after the start-up
// line ends it the same way.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "kel/fabric.hpp"
#include "kel_test/ca_ioc.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

constexpr const char* kPv = "bl:stop:energy";

// The ports of one program under test: its input (or its producer's), its
// control endpoint, an output whose peer listens from the start and one whose
// peer binds only after the SIGTERM.
struct Ports {
    int input = kel_test::free_port();
    int control = kel_test::free_port();
    int late = kel_test::free_port();
    std::string in() const { return "127.0.0.1:" + std::to_string(input); }
    std::string late_out() const { return "127.0.0.1:" + std::to_string(late); }
};

const Value kScanStart = Map{{"type", "detector_scan_start"}, {"scan_id", 41}, {"scan_type", "sweep"}};

// Sends `record` from a DEALER to the program's ROUTER input once it listens.
void send_to_input(int port, const Value& record) {
    ASSERT_TRUE(kel_test::wait_listening(port, 20s));
    kel::Worker sender(kel::DEALER, "127.0.0.1", Value(port), true, nullptr, std::nullopt, {{ZMQ_LINGER, 5000}});
    sender.send_dumps(record);
}

struct Case {
    const char* name;
    std::string program;
    // The command line; `live` is the port of the listening output.
    std::function<std::vector<std::string>(const Ports&, int live)> args;
    // Makes the program send; returns what the late peer is to get.
    std::function<Value(const Ports&, kel_test::ChildProcess&)> feed;
    // How the program shows it sent (before the SIGTERM): the live output got
    // a record, else this text on standard error.
    std::string sent_line;
    bool with_ioc = false;
};

// The peer that comes up after the SIGTERM: a ROUTER bound at `port`.
class LatePeer {
public:
    explicit LatePeer(int port) : sink_(kel::ROUTER, "127.0.0.1", Value(port), false) {}
    // The first record it receives within `timeout`.
    std::optional<Value> first(std::chrono::milliseconds timeout) {
        if (!sink_.poll_in(timeout.count())) return std::nullopt;
        std::vector<kel::Bytes> frames = sink_.recv_multipart();
        if (frames.size() != 2) return std::nullopt;
        return kel::decode(frames[1].buf);
    }
    // Takes whatever else comes until `program` has ended (the program may
    // have sent more since, which its exit flush hands over too); its status.
    std::optional<int> drain_until_end(kel_test::ChildProcess& program, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::optional<int> status;
        while (!(status = program.wait(100ms)) && std::chrono::steady_clock::now() < deadline)
            while (sink_.poll_in(0)) sink_.recv_multipart();
        return status;
    }

private:
    kel::Worker sink_;
};

}  // namespace

TEST(StopSignal, EveryNodeProgramEndsWithStatusZeroAndFlushesWhatItSent) {
    auto merger = [](const char* entry) {
        return [entry](const Ports& p, int live) {
            return std::vector<std::string>{entry, "-i", p.in(), "-o", "127.0.0.1:" + std::to_string(live), p.late_out()};
        };
    };
    auto start_to_input = [](const Ports& p, kel_test::ChildProcess&) {
        send_to_input(p.input, kScanStart);
        return kScanStart;
    };
    const std::vector<Case> cases = {
        {"plain merger", "kel_run", merger("AlignWorkerRun"), start_to_input, ""},
        {"stopping merger", "kel_run", merger("AlignWorkerStopRun"), start_to_input, ""},
        {"acknowledging merger", "kel_run", merger("AlignWorkerStopRunAck"), start_to_input, ""},
        {"dynamic merger", "kel_fabric",
         [](const Ports& p, int live) {
             return std::vector<std::string>{"-c", "127.0.0.1:" + std::to_string(p.control), "-i", p.in(), "-o",
                                             "127.0.0.1:" + std::to_string(live), p.late_out()};
         },
         start_to_input, ""},
        {"fan-out relay", "kel_run",
         [](const Ports& p, int live) {
             return std::vector<std::string>{"kel_1pm_wrapper", "127.0.0.1", std::to_string(p.input), "127.0.0.1",
                                             std::to_string(live), "127.0.0.1", std::to_string(p.late)};
         },
         [](const Ports& p, kel_test::ChildProcess&) {
             kel_test::Pusher source(p.input, true);
             source.send("frame");  // the pusher lingers until the relay took the frame
             return Value(List{kel::Bytes(std::string_view("frame"))});
         },
         ""},
        {"EPICS monitor node", "pvWatchNode",
         [](const Ports& p, int live) {
             return std::vector<std::string>{"-n", "pvs", "-pv", kPv, "-i", "127.0.0.1", "-p", std::to_string(p.input),
                                             "-o", "127.0.0.1:" + std::to_string(live), p.late_out()};
         },
         [](const Ports& p, kel_test::ChildProcess&) {
             const Value start = Map{{"type", "detector_scan_start"}, {"scan_id", 5}, {"scan_type", "sweep"},
                                     {"frame_count_start", 0}, {"frame_count", 3}};
             send_to_input(p.input, start);
             return start;
         },
         "", true},
        {"JSON-array node", "sensorNodeAlt",
         [](const Ports& p, int) {
             return std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(p.input), "-o", p.late_out(),
                                             "--log-level", "DEBUG"};
         },
         [](const Ports& p, kel_test::ChildProcess&) {
             kel_test::Pusher producer(p.input, true);
             producer.send(R"({"type": "detector_scan_collect", "scan_id": 3, "dtype": "<u2", "shape": "2"})");
             return Value(Map{{"type", "detector_scan_collect"}, {"scan_id", 3}, {"dtype", "<u2"}, {"shape", "2"}});
         },
         "sensorNode_qo: {"},
    };
    kel_test::TempDir home;
    const std::string flush_ms = kel_test::scaled_ms(30s);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ports ports;
        kel_test::RouterSink live;
        std::unique_ptr<kel_test::CaIoc> ioc;
        std::map<std::string, std::string> env{{"HOME", home.str()}, {"KEL_EXIT_FLUSH_MS", flush_ms}};
        if (c.with_ioc) {
            ioc = std::make_unique<kel_test::CaIoc>(std::vector<std::vector<std::string>>{{kPv, "double", "10"}});
            env.insert(ioc->client_env().begin(), ioc->client_env().end());
        }
        kel_test::ChildProcess program(kel_test::bin(c.program), c.args(ports, live.port()), env);
        ASSERT_TRUE(program.wait_for_output("\n", 20s)) << program.err();
        const Value expected = c.feed(ports, program);
        if (c.sent_line.empty()) {
            const std::optional<Value> got = live.next(20s);
            ASSERT_TRUE(got) << program.err();
            EXPECT_EQ(*got, expected);
        } else {
            ASSERT_TRUE(program.wait_for_error(c.sent_line, 20s)) << program.err();
        }
        ::kill(program.pid(), SIGTERM);
        LatePeer late(ports.late);
        const std::optional<Value> flushed = late.first(30s);
        ASSERT_TRUE(flushed) << "nothing reached the peer that came up after the SIGTERM\n" << program.err();
        EXPECT_EQ(*flushed, expected);
        EXPECT_EQ(late.drain_until_end(program, 60s), 0) << program.out() << program.err();
    }
}

TEST(StopSignal, ASigtermRightAfterTheStartUpLineEndsEveryNodeProgramWithStatusZero) {
    struct Row {
        std::string program;
        std::vector<std::string> args;
    };
    const std::string in = std::to_string(kel_test::free_port());
    const std::string out = "127.0.0.1:" + std::to_string(kel_test::free_port());
    const std::string bound = "127.0.0.1:" + in;
    const std::vector<Row> rows = {
        {"kel_run", {"AlignWorkerRun", "-i", bound, "-o", out}},
        {"kel_run", {"AlignWorkerStopRun", "-i", bound, "-o", out}},
        {"kel_run", {"AlignWorkerStopRunAck", "-i", bound, "-o", out}},
        {"kel_run", {"kel_1pm_wrapper", "127.0.0.1", in, "127.0.0.1", "1"}},
        {"kel_fabric", {"-c", bound}},
        {"pvWatchNode", {"-pv", kPv, "-i", "127.0.0.1", "-p", in}},
        {"sensorNodeAlt", {"-i", "127.0.0.1", "-p", in, "-o", out}},
        {"crest_finder", {"-i", "127.0.0.1", "-p", in, "-o", out}},
        {"sensorNode", {"-i", "127.0.0.1", "-p", in, "-o", out}},
        {"frame_feed", {"-i", "127.0.0.1", "-p", in, "-o", out}},
        {"frame_feed_legacy", {"-i", "127.0.0.1", "-p", in, "-o", out}},
    };
    kel_test::TempDir home;
    for (const Row& r : rows) {
        std::string line = r.program;
        for (const std::string& a : r.args) line += " " + a;
        SCOPED_TRACE(line);
        kel_test::ChildProcess program(kel_test::bin(r.program), r.args, {{"HOME", home.str()}});
        ASSERT_TRUE(program.wait_for_output("\n", 20s)) << program.err();
        ::kill(program.pid(), SIGTERM);
        EXPECT_EQ(program.wait(60s), 0) << program.out() << program.err();
    }
}

// A consumer paused (SIGSTOP) before the program connects to it takes
// nothing: what the program sent it stays held in the program or queued in
// ZeroMQ when SIGTERM comes. The exit waits for it once, within the one exit
// bound fixed at the signal, and gives the rest up in one ERROR with its
// count, for every merger (the cycle mergers in a host of their own) and for
// the relay alike.
namespace {

struct PausedRow {
    const char* name;
    const char* program;
    // The command line; `live` and `paused` are the outputs' ports.
    std::vector<std::string> (*args)(const Ports&, int live, int paused);
    const char* owner;  // what heads the ERROR line
    bool relay;         // fed by a PUSH source instead of a DEALER
};

std::string out(int port) { return "127.0.0.1:" + std::to_string(port); }

void PrintTo(const PausedRow& r, std::ostream* os) { *os << r.name; }

constexpr int kFrames = 40;  // 1 MB each: far more than the paused peer's queues and buffers take

// What an open scan's cycle sends when it got nothing (AlignWorkerStop_error
// waits at most a second for a turn): not one of the records fed.
bool is_empty_union(const Value& record) { return record.is_map() && record.as_map().empty(); }

std::size_t fed_records(const std::vector<Value>& records) {
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [](const Value& r) { return !is_empty_union(r); }));
}

// A consumer paused before the row's program connects to it, beside a live one.
class PausedConsumerAtExit : public ::testing::TestWithParam<PausedRow> {
protected:
    void SetUp() override { paused.pause(); }

    // Starts the row's program with `bound` as its exit's bound and feeds it
    // one scan of 1 MB records until the live output got every one: the
    // program has read them all, and handed the paused output every one.
    void feed(std::chrono::milliseconds bound) {
        const PausedRow& row = GetParam();
        const std::string megabyte(1 << 20, 'x');
        Ports ports;
        node = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin(row.program), row.args(ports, live.port(), paused.port()),
            std::map<std::string, std::string>{{"HOME", home.str()},
                                               {"KEL_EXIT_FLUSH_MS", std::to_string(bound.count())},
                                               {"KEL_PEER_WAIT_MS", "600000"}});
        ASSERT_TRUE(node->wait_for_output("\n", 20s)) << node->err();
        std::optional<kel_test::Pusher> source;  // lives until the relay has read it all
        if (row.relay) {
            source.emplace(ports.input, true);
            for (int i = 0; i < kFrames; ++i, ++sent) source->send(megabyte);
        } else {
            ASSERT_TRUE(kel_test::wait_listening(ports.input, 20s));
            kel::Worker sender(kel::DEALER, "127.0.0.1", Value(ports.input), true, nullptr, std::nullopt,
                               {{ZMQ_LINGER, 60000}});
            sender.send_dumps(kScanStart);
            ++sent;
            for (int i = 0; i < kFrames; ++i, ++sent)
                sender.send_dumps(Map{{"type", "detector_scan_collect"}, {"scan_id", 41}, {"scan_type", "sweep"},
                                      {"index", i}, {"data", kel::Bytes(std::string_view(megabyte))}});
        }
        for (std::size_t got = 0; got < sent;) {
            const std::optional<Value> record = live.next(60s);
            ASSERT_TRUE(record.has_value()) << got << " of " << sent << "\n" << node->err();
            if (!is_empty_union(*record)) ++got;
        }
    }

    kel_test::TempDir home;
    kel_test::ConsumerPeer paused{{.hwm = 4, .rcvbuf = 4096}};
    kel_test::RouterSink live;
    std::unique_ptr<kel_test::ChildProcess> node;
    std::size_t sent = 0;  // records fed
};

}  // namespace

TEST_P(PausedConsumerAtExit, HoldsUpTheEndOnlyForTheOneExitBound) {
    const PausedRow& row = GetParam();
    // Long enough that a loaded machine's slack stays well inside the half
    // bound that tells one bound from two.
    const auto bound = kel_test::scaled(3000ms);
    ASSERT_NO_FATAL_FAILURE(feed(bound));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(node->pid(), SIGTERM);
    EXPECT_EQ(node->wait(60s), 0) << node->err();
    const auto took = std::chrono::steady_clock::now() - signalled;
    // One bound for the whole exit (loosely: a second bound would double it).
    EXPECT_LT(took, bound * 3 / 2) << node->err();
    const std::string given_up = std::string(row.owner) + ": the exit's bound (KEL_EXIT_FLUSH_MS=" +
                                 std::to_string(bound.count()) + ") ran out: ";
    const std::string err = node->err();
    ASSERT_EQ(kel_test::occurrences(err, given_up), 1) << err;
    const auto at = err.find(given_up);
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(" messages did not leave for their outputs and are given up ("), std::string::npos) << line;
    EXPECT_NE(line.find("127.0.0.1:" + std::to_string(paused.port())), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(live.port())), std::string::npos) << "the live one took all";
    paused.kill();
}

// The same consumer resumed after the SIGTERM, well within the bound: the
// signal that came while the program waited for it costs nothing, and it
// gets every record before the program ends.
TEST_P(PausedConsumerAtExit, AConsumerResumedWithinTheBoundGetsEveryRecord) {
    ASSERT_NO_FATAL_FAILURE(feed(kel_test::scaled(120000ms)));  // a bound not to run out: the end comes once all is out
    ::kill(node->pid(), SIGTERM);
    paused.resume();
    EXPECT_TRUE(paused.wait_until([&](const std::vector<Value>& got) { return fed_records(got) >= sent; }, 120s))
        << fed_records(paused.records()) << " of " << sent << "\n" << node->err();
    EXPECT_EQ(node->wait(120s), 0) << node->err();
    const std::string err = node->err();
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
    EXPECT_EQ(err.find("ran out"), std::string::npos) << err;
    EXPECT_EQ(fed_records(paused.records()), sent);
}

INSTANTIATE_TEST_SUITE_P(
    StopSignal, PausedConsumerAtExit,
    ::testing::Values(
        PausedRow{"StopMerger", "kel_run",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"AlignWorkerStopRun", "-n", "held", "-i", p.in(), "-o", out(live),
                                                      out(paused)};
                  },
                  "held", false},
        PausedRow{"AcknowledgingMerger", "kel_run",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"AlignWorkerStopRunAck", "-n", "held", "-i", p.in(), "-o",
                                                      out(live), out(paused)};
                  },
                  "held", false},
        PausedRow{"PlainMerger", "kel_run",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"AlignWorkerRun", "-n", "held", "-i", p.in(), "-o", out(live),
                                                      out(paused)};
                  },
                  "held", false},
        PausedRow{"DynamicMerger", "kel_fabric",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"-n", "held", "-c", out(p.control), "-i", p.in(), "-o", out(live),
                                                      out(paused)};
                  },
                  "held", false},
        PausedRow{"CycleMerger", "cycle_merger_host",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"error", "-n", "held", "-i", p.in(), "-o", out(live), out(paused)};
                  },
                  "held", false},
        PausedRow{"BlockingCycleMerger", "cycle_merger_host",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"error2", "-n", "held", "-i", p.in(), "-o", out(live), out(paused)};
                  },
                  "held", false},
        PausedRow{"FanOutRelay", "kel_run",
                  [](const Ports& p, int live, int paused) {
                      return std::vector<std::string>{"kel_1pm_wrapper", "127.0.0.1", std::to_string(p.input), "127.0.0.1",
                                                      std::to_string(live), "127.0.0.1", std::to_string(paused)};
                  },
                  "kel_1pm", true}),
    [](const ::testing::TestParamInfo<PausedRow>& info) { return std::string(info.param.name); });

// A SIGTERM that comes while a merger is in the midst of its cycle (a sender
// that never pauses, a consumer that takes everything) interrupts whatever
// ZeroMQ call the cycle makes then: the merger still ends with status 0,
// every time, for each merger that reads routed inputs.
TEST(StopSignal, ASigtermAmidTrafficEndsEveryMergerWithStatusZero) {
    const std::vector<std::string> entries = {"AlignWorkerRun", "AlignWorkerStopRun", "AlignWorkerStopRunAck"};
    constexpr int kRounds = 8;
    kel_test::TempDir home;
    for (const std::string& entry : entries) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(entry + " round " + std::to_string(round));
            kel_test::ConsumerPeer consumer({0, 0ms});
            const int input = kel_test::free_port();
            kel_test::ChildProcess program(
                kel_test::bin("kel_run"),
                {entry, "-i", "127.0.0.1:" + std::to_string(input), "-o", "127.0.0.1:" + std::to_string(consumer.port())},
                {{"HOME", home.str()}});
            ASSERT_TRUE(program.wait_for_output("\n", 20s)) << program.err();
            ASSERT_TRUE(kel_test::wait_listening(input, 20s));
            std::atomic<bool> done{false};
            std::thread sender([&] {
                kel::Worker s(kel::DEALER, "127.0.0.1", Value(input), true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
                s.send_dumps(kScanStart);
                const std::string collect = kel::dumps_json(
                    Value(Map{{"type", "detector_scan_collect"}, {"scan_id", 41}, {"scan_type", "sweep"}}));
                const kel::Buffer frame = kel::encode(kel::loads_json(collect)).share();
                while (!done) {
                    zmq::message_t m(frame.data(), frame.size());
                    (void)s.sock.send(m, zmq::send_flags::dontwait);
                }
            });
            // traffic flows through the merger: then the signal
            const bool flowing = consumer.wait_taken(200, 60s);
            ::kill(program.pid(), SIGTERM);
            const std::optional<int> status = program.wait(60s);
            done = true;
            sender.join();
            ASSERT_TRUE(flowing) << program.err();
            EXPECT_EQ(status, 0) << program.out() << program.err();
        }
    }
}
