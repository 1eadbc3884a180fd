// pvWatchNode run from its command line against ca_ioc_sim: start commands
// from a DEALER, scan messages at ROUTER sinks, updates posted to the server.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "kel/fabric/socket_types.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/value.hpp"
#include "kel_test/ca_ioc.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/time_factor.hpp"

namespace kel {
inline void PrintTo(const Value& v, std::ostream* os) { *os << repr(v); }
}  // namespace kel

namespace {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

constexpr const char* kPv = "bl:mono:energy";
// A waveform of 1000 doubles: 8 KB an update, so that a few thousand of them
// are more than the kernel holds for a consumer.
constexpr const char* kWave = "bl:det:wave";

// Waits until the process's standard output (or error) holds `text` more than `times` times.
bool wait_for_more(const kel_test::ChildProcess& p, const std::string& text, int times, bool error = false) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (kel_test::occurrences(error ? p.err() : p.out(), text) <= times) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}
bool wait_for_error(const kel_test::ChildProcess& p, const std::string& text, std::chrono::milliseconds) {
    return wait_for_more(p, text, 0, true);
}
constexpr const char* kWarning = "warning!!! pvw : camonitor after last frame";

// A line of `level` on standard error that holds `needle`.
bool has_line(const std::string& log, const std::string& level, const std::string& needle) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + level + " ") != std::string::npos && line.find(needle) != std::string::npos) return true;
    }
    return false;
}
bool wait_for_line(const kel_test::ChildProcess& p, const std::string& level, const std::string& needle,
                   std::chrono::milliseconds timeout = 60s) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
        if (has_line(p.err(), level, needle)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Node {
    struct Options {
        int sinks = 1;
        std::map<std::string, std::string> env;
        std::string name = "pvw";
        std::string pv = kPv;
        std::vector<std::string> more_outputs;  // ip:port after the sinks'
        std::vector<std::vector<std::string>> more_pvs = {};  // served besides kPv and kWave
        std::string log_level = "DEBUG";
        bool flow_control = false;  // the server holds back updates while the node's client asks (an IOC's way)
    };
    // A node watching `pv` (kPv's initial value is 10.0) with `sinks` outputs.
    explicit Node(int sinks = 1, std::map<std::string, std::string> extra_env = {}, std::string name = "pvw")
        : Node(Options{sinks, std::move(extra_env), std::move(name), kPv, {}}) {}
    explicit Node(const Options& o) : ioc(served(o), o.flow_control) {
        for (int i = 0; i < o.sinks; ++i) this->sinks.push_back(std::make_unique<kel_test::RouterSink>());
        std::vector<std::string> args{"-n", o.name, "-pv", o.pv, "-i", "127.0.0.1", "-p", std::to_string(port),
                                      "--log-level", o.log_level};
        if (o.sinks > 0 || !o.more_outputs.empty()) args.push_back("-o");
        for (auto& s : this->sinks) args.push_back("127.0.0.1:" + std::to_string(s->port()));
        args.insert(args.end(), o.more_outputs.begin(), o.more_outputs.end());
        auto env = ioc.client_env();
        env.insert(o.env.begin(), o.env.end());
        process = std::make_unique<kel_test::ChildProcess>(kel_test::bin("pvWatchNode"), args, env);
        EXPECT_TRUE(process->wait_for_output("name: ", 20s)) << process->err();
        sender = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", Value(port));
    }
    void send(const Value& command) { sender->send_dumps(command); }
    std::vector<Value> take(std::size_t n, std::size_t sink = 0) {
        auto got = sinks.at(sink)->take(n);
        EXPECT_EQ(got.size(), n) << process->err();
        return got;
    }
    // Waits until the server has the node's subscription number `n` (from 1).
    void subscribed(int n) { ASSERT_TRUE(ioc.wait_for(std::string("request EVENT_ADD ") + kPv, n)) << ioc.log(); }
    static std::vector<std::vector<std::string>> served(const Options& o) {
        std::vector<std::vector<std::string>> pvs{{kPv, "double", "10"}, {kWave, "array[1000]", "0"}};
        pvs.insert(pvs.end(), o.more_pvs.begin(), o.more_pvs.end());
        return pvs;
    }
    // SIGTERM, and the status it ends with.
    std::optional<int> terminate() {
        ::kill(process->pid(), SIGTERM);
        return process->wait(60s);
    }

    kel_test::CaIoc ioc;
    int port = kel_test::free_port();
    std::vector<std::unique_ptr<kel_test::RouterSink>> sinks;
    std::unique_ptr<kel_test::ChildProcess> process;
    std::unique_ptr<kel::Worker> sender;
};

Value start(std::int64_t placeholders, std::int64_t frames, int scan_id = 5) {
    return Map{{"type", "detector_scan_start"}, {"scan_id", scan_id}, {"scan_type", "sweep"},
               {"frame_count_start", placeholders}, {"frame_count", frames}, {"operator", "kim"}};
}

Value real_frame(std::int64_t index, double value, int scan_id = 5, const char* type = "detector_scan_collect") {
    return Map{{"scan_type", "sweep"}, {"scan_id", scan_id}, {"pvname", kPv}, {"camonitorValue", value},
               {"type", type}, {"index", index}};
}

void expect_placeholders(const std::vector<Value>& got, std::size_t from, const Value& start_record, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        Value expected = start_record;
        expected["type"] = "detector_scan_collect";
        expected["camonitorValue"] = 0.0;
        expected["index"] = i;
        EXPECT_EQ(got.at(from + static_cast<std::size_t>(i)), expected);
    }
}

std::vector<std::string> keys(const Value& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.as_map()) out.push_back(k);
    return out;
}

TEST(PvWatchNode, CountsGiveStartPlaceholdersRealFramesAndStop) {
    Node node;
    int subscriptions = 0;
    double current = 10.0;  // the variable's value: each subscription's first update
    for (std::int64_t placeholders : {0, 2}) {
        for (std::int64_t frames : {1, 3, 0}) {
            SCOPED_TRACE("frame_count_start " + std::to_string(placeholders) + ", frame_count " + std::to_string(frames));
            Value s = start(placeholders, frames);
            int warnings = kel_test::occurrences(node.process->out(), kWarning);
            node.send(s);
            node.subscribed(++subscriptions);
            auto head = node.take(1 + static_cast<std::size_t>(placeholders));
            ASSERT_EQ(head.size(), 1u + placeholders);
            EXPECT_EQ(head[0], s);
            expect_placeholders(head, 1, s, placeholders);
            // The subscription's first value, then posted values, one real frame each.
            std::vector<double> values{current};
            for (int i = 1; i < frames; ++i) {
                current = 10.0 + i;
                values.push_back(current);
                node.ioc.post(kPv, std::to_string(10 + i));
            }
            if (frames == 0) {
                // Every update only warns.
                ASSERT_TRUE(wait_for_more(*node.process, kWarning, warnings));
                continue;
            }
            auto got = node.take(static_cast<std::size_t>(frames) + 1);
            ASSERT_EQ(got.size(), static_cast<std::size_t>(frames) + 1);
            for (std::int64_t i = 0; i < frames; ++i) {
                EXPECT_EQ(got[i], real_frame(placeholders + i, values[i]));
                EXPECT_EQ(keys(got[i]), (std::vector<std::string>{"scan_type", "scan_id", "pvname", "camonitorValue",
                                                                  "type", "index"}));
            }
            EXPECT_EQ(got.back(), real_frame(placeholders + frames - 1, values.back(), 5, "detector_scan_stop"));
            // Updates after the stop warn and send nothing: the next message is the next start.
            node.ioc.post(kPv, "99");
            current = 99.0;
            ASSERT_TRUE(wait_for_more(*node.process, kWarning, warnings));
        }
    }
    // The monitor of each scan was closed before the next one opened.
    std::string log = node.ioc.log();
    std::size_t cancel = log.find("request EVENT_CANCEL"), clear = log.find("request CLEAR_CHANNEL");
    std::size_t second = log.find("request EVENT_ADD", log.find("request EVENT_ADD") + 1);
    EXPECT_LT(cancel, second) << log;
    EXPECT_LT(clear, second) << log;
    EXPECT_LT(cancel, clear) << log;
}

TEST(PvWatchNode, StartWithoutScanKeysGivesAbsentValuesInRealFrames) {
    Node node;
    Value s = Map{{"type", "detector_scan_start"}, {"frame_count_start", 1}, {"frame_count", 1}};
    node.send(s);
    auto got = node.take(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], Value(Map{{"type", "detector_scan_collect"}, {"frame_count_start", 1}, {"frame_count", 1},
                                {"camonitorValue", 0.0}, {"index", 0}}));
    EXPECT_EQ(got[2], Value(Map{{"scan_type", nullptr}, {"scan_id", nullptr}, {"pvname", kPv}, {"camonitorValue", 10.0},
                                {"type", "detector_scan_collect"}, {"index", 1}}));
    EXPECT_EQ(got[3].at("type"), Value("detector_scan_stop"));
    EXPECT_EQ(got[3].at("index"), Value(1));
}

TEST(PvWatchNode, SecondStartEndsTheFirstScanWithoutAStop) {
    Node node(2);
    node.send(start(0, 3, 1));
    node.subscribed(1);
    for (std::size_t sink = 0; sink < 2; ++sink) {
        auto got = node.take(2, sink);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], real_frame(0, 10.0, 1));
    }
    node.send(start(1, 1, 2));
    node.subscribed(2);
    for (std::size_t sink = 0; sink < 2; ++sink) {
        auto got = node.take(4, sink);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], start(1, 1, 2));  // no stop of scan 1 before it
        EXPECT_EQ(got[2], real_frame(1, 10.0, 2));
        EXPECT_EQ(got[3], real_frame(1, 10.0, 2, "detector_scan_stop"));
    }
}

// Each scan closes its monitor and opens a new one, over the one connection
// to the server that the node holds: no scan waits for a connection made anew.
TEST(PvWatchNode, ScansOneAfterAnotherShareOneConnectionToTheServer) {
    Node node;
    for (int scan = 1; scan <= 5; ++scan) {
        node.send(start(0, 1, scan));
        const auto got = node.take(3);
        ASSERT_EQ(got.size(), 3u) << "scan " << scan;
        EXPECT_EQ(got[2], real_frame(0, 10.0, scan, "detector_scan_stop"));
    }
    const std::string log = node.ioc.log();
    EXPECT_EQ(kel_test::occurrences(log, std::string("request EVENT_ADD ") + kPv), 5) << log;
    EXPECT_EQ(kel_test::occurrences(log, std::string("request CLEAR_CHANNEL ") + kPv), 4) << log;
    EXPECT_EQ(kel_test::occurrences(log, "request CLIENT_NAME"), 1) << log;
}

TEST(PvWatchNode, UpdateDuringThePlaceholdersFollowsThem) {
    Node node;
    const std::int64_t placeholders = 3000;
    Value s = start(placeholders, 1);
    node.send(s);
    auto got = node.take(placeholders + 3);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(placeholders) + 3);
    for (std::int64_t i = 0; i < placeholders; ++i) ASSERT_EQ(got[1 + i].at("index"), Value(i));
    EXPECT_EQ(got[placeholders + 1], real_frame(placeholders, 10.0));
    EXPECT_EQ(got[placeholders + 2].at("type"), Value("detector_scan_stop"));
}

TEST(PvWatchNode, OtherCommandsAndBadInputLeaveTheRunningScanAlone) {
    Node node;
    node.send(start(0, 2));
    node.subscribed(1);
    auto got = node.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], real_frame(0, 10.0));
    for (Value other : {Value(Map{{"type", "detector_scan_collect"}, {"index", 4}}),
                        Value(Map{{"type", "detector_scan_stop"}}), Value(Map{{"type", "gui_scan_start"}}),
                        Value(Map{{"scan_id", 3}}), Value(List{1, 2}), Value("text"),
                        // starts whose counts are unusable change nothing
                        Value(Map{{"type", "detector_scan_start"}, {"frame_count", 3}}),
                        Value(Map{{"type", "detector_scan_start"}, {"frame_count_start", "1"}, {"frame_count", 3}}),
                        Value(Map{{"type", "detector_scan_start"}, {"frame_count_start", 0}, {"frame_count", -1}}),
                        Value(Map{{"type", "detector_scan_start"}, {"frame_count_start", INT64_MAX},
                                  {"frame_count", 1}})}) {
        node.send(other);
    }
    node.sender->send("not an encoded record");
    ASSERT_TRUE(wait_for_error(*node.process, "pvw: message that does not decode dropped", 20s)) << node.process->err();
    node.ioc.post(kPv, "11");
    got = node.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], real_frame(1, 11.0));
    EXPECT_EQ(got[1], real_frame(1, 11.0, 5, "detector_scan_stop"));
    std::string err = node.process->err();
    EXPECT_EQ(kel_test::occurrences(err, "pvw: detector_scan_start refused"), 4) << err;
    EXPECT_EQ(kel_test::occurrences(node.ioc.log(), "request EVENT_CANCEL"), 0);
}

TEST(PvWatchNode, WithoutOutputsUpdatesArePrintedAndNothingCounts) {
    Node node(0);
    node.send(start(2, 1));
    node.subscribed(1);
    node.ioc.post(kPv, "12");
    ASSERT_TRUE(node.process->wait_for_output("PV: bl:mono:energy, Value: 12", 20s));
    EXPECT_EQ(node.process->out().find("warning"), std::string::npos);  // index stays below the stop
    EXPECT_NE(node.process->out().find("PV: bl:mono:energy, Value: 10"), std::string::npos);
}

TEST(PvWatchNode, WithoutTheClientLibraryTheNodeDoesNotStart) {
    kel_test::CaIoc ioc({{kPv, "double", "10"}});
    auto env = ioc.client_env();
    env["KEL_CA_LIBRARY"] = "/nonexistent/libca.so.4";
    const int port = kel_test::free_port();
    kel_test::ChildProcess node(kel_test::bin("pvWatchNode"),
                                {"-pv", kPv, "-i", "127.0.0.1", "-p", std::to_string(port)}, env);
    EXPECT_EQ(node.wait(20s), std::optional<int>(1)) << node.err();
    EXPECT_NE(node.err().find("KEL_CA_LIBRARY"), std::string::npos) << node.err();
    EXPECT_NE(node.err().find("/nonexistent/libca.so.4"), std::string::npos) << node.err();
    EXPECT_EQ(node.out(), "") << "no start-up line";
    EXPECT_FALSE(kel_test::listening(port));
}

// A node without a variable could only refuse every start: it does not start.
TEST(PvWatchNode, WithoutAVariableNameTheNodeDoesNotStart) {
    kel_test::RouterSink sink;
    const std::string port = std::to_string(kel_test::free_port());
    const std::string out = "127.0.0.1:" + std::to_string(sink.port());
    const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
        {{"-n", "novar", "-p", port, "-i", "127.0.0.1", "-o", out}, "the following arguments are required: -pv/--pv"},
        {{"-pv", "", "-p", port, "-i", "127.0.0.1", "-o", out}, "argument -pv/--pv: the process variable's name is empty"},
        {{"-pv", " ", "-p", port, "-i", "127.0.0.1", "-o", out}, "argument -pv/--pv: the process variable's name is blank"},
        {{"-pv", " \t", "-p", port, "-i", "127.0.0.1", "-o", out}, "argument -pv/--pv: the process variable's name is blank"},
    };
    for (const auto& [args, reason] : table) {
        SCOPED_TRACE(reason);
        kel_test::ChildProcess node(kel_test::bin("pvWatchNode"), args);
        EXPECT_EQ(node.wait(20s), 2) << node.err();
        EXPECT_EQ(node.err().rfind("usage: pvWatchNode", 0), 0u) << node.err();
        EXPECT_NE(node.err().find(reason), std::string::npos) << node.err();
        EXPECT_EQ(node.out(), "") << "no start-up line";
    }
    EXPECT_FALSE(kel_test::listening(std::stoi(port)));
}

TEST(PvWatchNode, CommandLine) {
    kel_test::RouterSink sink;
    std::string out = "127.0.0.1:" + std::to_string(sink.port());
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-pv", "a", "-o", out + ":['sweep']"}, {"-pv", "a", "-o", "127.0.0.1"},
          {"-pv", "a", "-p", "x"}, {"-pv"}}) {
        kel_test::ChildProcess node(kel_test::bin("pvWatchNode"), args);
        EXPECT_EQ(node.wait(20s), 2) << node.err();
    }
    int port = kel_test::free_port();
    kel_test::ChildProcess node(kel_test::bin("pvWatchNode"),
                                {"-pv", "a:b", "-p", std::to_string(port), "-i", "127.0.0.1", "-o", out, "127.0.0.1:1"});
    ASSERT_TRUE(node.wait_for_output("\n", 20s));
    EXPECT_EQ(node.out(), "name: pvWatchNode pv: a:b ip: 127.0.0.1 port:" + std::to_string(port) +
                              " outputs: [[\"127.0.0.1\", " + std::to_string(sink.port()) + "], [\"127.0.0.1\", 1]]\n");
    int port2 = kel_test::free_port();
    kel_test::ChildProcess bare(kel_test::bin("pvWatchNode"), {"-pv", "v", "-p", std::to_string(port2), "-i", "127.0.0.1"});
    ASSERT_TRUE(bare.wait_for_output("\n", 20s));
    EXPECT_EQ(bare.out(), "name: pvWatchNode pv: v ip: 127.0.0.1 port:" + std::to_string(port2) + " outputs: null\n");
}

// The records of one scan as a consumer got them: start, placeholders, the
// real frames with their values, and whether the stop came last.
struct Got {
    std::size_t placeholders = 0;
    std::vector<std::pair<std::int64_t, double>> frames;  // index, value
    bool started = false, stopped = false;
};
Got got_of(const std::vector<Value>& records) {
    Got g;
    for (const Value& r : records) {
        const Value& type = r.get("type");
        if (type == Value("detector_scan_start")) g.started = true;
        else if (type == Value("detector_scan_stop")) g.stopped = true;
        else if (r.get("pvname").is_null()) ++g.placeholders;
        else {
            const Value& v = r.at("camonitorValue");
            g.frames.emplace_back(r.at("index").as_int(), v.is_array() || v.is_text() ? -1.0 : v.as_real());
        }
    }
    return g;
}

// The sum of the numbers `pattern` finds in the ERROR lines naming `address`, or
// nothing without such a line.
std::optional<long> count_in_errors(const std::string& err, const std::string& address, const std::string& pattern) {
    std::optional<long> sum;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (line.find(" ERROR ") != std::string::npos && line.find(address) != std::string::npos &&
            std::regex_search(line, m, std::regex(pattern)))
            sum = sum.value_or(0) + std::stol(m[1]);
    }
    return sum;
}

// Updates posted after the subscription's first value: far more than the
// output's socket queue (KEL_OUTPUT_QUEUE, 16) and, for the paused consumer,
// than the node's bound for it and what the kernel holds for it.
constexpr int kBurst = 3000;
constexpr const char* kBound = "100";
constexpr int kChunk = 50;  // posted at a time, less than the bound: a consumer that reads keeps up

TEST(PvWatchNodeOutputs, AnOutputWithoutConsumerIsGivenUpWithOneErrorWhileTheLiveOneGetsEveryUpdate) {
    const std::string nobody = "127.0.0.1:" + std::to_string(kel_test::free_port());
    Node node(Node::Options{1,
                            {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(500ms)}},
                            "pvw",
                            kPv,
                            {nobody}});
    const std::int64_t frames = kBurst + 1;
    node.send(start(2, frames));
    node.subscribed(1);
    node.ioc.post(kPv, "1.." + std::to_string(kBurst));
    // The live output gets the whole scan, in order.
    const auto records = node.take(static_cast<std::size_t>(frames) + 4);
    const Got g = got_of(records);
    EXPECT_TRUE(g.started && g.stopped);
    EXPECT_EQ(g.placeholders, 2u);
    ASSERT_EQ(g.frames.size(), static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) {
        ASSERT_EQ(g.frames[i], std::make_pair(2 + i, i == 0 ? 10.0 : static_cast<double>(i)));
    }
    // The one without consumer: one ERROR line counting every message of the scan.
    const std::string address = "tcp://" + nobody;
    ASSERT_TRUE(wait_for_line(*node.process, "ERROR", address + " had no connection")) << node.process->err();
    const std::string err = node.process->err();
    EXPECT_EQ(count_in_errors(err, address, "given up for scan 5: ([0-9]+) messages it did not get"),
              std::optional<long>(frames + 4))
        << err;
    EXPECT_EQ(kel_test::occurrences(err, " ERROR "), 1) << err;
    EXPECT_EQ(node.terminate(), std::optional<int>(0)) << node.process->err();
}

TEST(PvWatchNodeOutputs, APausedConsumerIsHeldWithinTheBoundAndTheUpdatesPastItAreCounted) {
    // A consumer that queues little itself, paused with SIGSTOP: connected
    // and taking nothing, so it is held for, never given up.
    kel_test::ConsumerPeer paused({.hwm = 1, .stop_after = 3, .rcvbuf = 4096});
    const std::string address = "tcp://127.0.0.1:" + std::to_string(paused.port());
    Node node(Node::Options{1,
                            {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(300ms)}, {"KEL_PV_QUEUE", kBound}},
                            "pvw",
                            kWave,
                            {"127.0.0.1:" + std::to_string(paused.port())}});
    const std::int64_t frames = kBurst + 1;
    node.send(start(1, frames));
    ASSERT_TRUE(node.ioc.wait_for(std::string("request EVENT_ADD ") + kWave)) << node.ioc.log();
    ASSERT_TRUE(paused.wait_stopped(60s)) << node.process->err();
    // The second output is not held up by the paused one: it takes each chunk
    // before the next is posted, and gets every update.
    std::vector<Value> records = node.take(3);
    for (int from = 1; from <= kBurst; from += kChunk) {
        node.ioc.post(kWave, std::to_string(from) + ".." + std::to_string(from + kChunk - 1));
        const auto chunk = node.take(from + kChunk > kBurst ? kChunk + 1 : kChunk);
        records.insert(records.end(), chunk.begin(), chunk.end());
    }
    const Got live = got_of(records);
    EXPECT_TRUE(live.stopped);
    EXPECT_EQ(live.frames.size(), static_cast<std::size_t>(frames));
    EXPECT_FALSE(has_line(node.process->err(), "ERROR", "tcp://127.0.0.1:" + std::to_string(node.sinks[0]->port())))
        << node.process->err();
    ASSERT_TRUE(wait_for_line(*node.process, "WARNING", address + " holds 100 updates")) << node.process->err();
    paused.resume();
    ASSERT_TRUE(paused.wait_until(
        [](const auto& r) { return !r.empty() && r.back().get("type") == Value("detector_scan_stop"); }, 60s))
        << node.process->err();
    ASSERT_TRUE(wait_for_line(*node.process, "ERROR", address + " did not get")) << node.process->err();
    const std::string err = node.process->err();
    const Got g = got_of(paused.records());
    EXPECT_TRUE(g.started && g.stopped);
    EXPECT_EQ(g.placeholders, 1u);
    // Every update it did not get is counted: none is lost unnamed.
    const auto dropped = count_in_errors(err, address, "did not get ([0-9]+) updates of scan 5");
    ASSERT_TRUE(dropped) << err;
    EXPECT_GT(*dropped, 0);
    EXPECT_EQ(static_cast<long>(g.frames.size()) + *dropped, frames) << err;
    for (std::size_t i = 1; i < g.frames.size(); ++i) ASSERT_LT(g.frames[i - 1].first, g.frames[i].first);
    EXPECT_FALSE(has_line(err, "ERROR", "given up")) << err;
    EXPECT_EQ(node.terminate(), std::optional<int>(0)) << node.process->err();
}

// A burst of updates at full speed beside an output without consumer, from a
// server that, as an IOC does, holds back its updates while the node's
// client library asks for that (the library asks when it lags; the server
// then sends only the latest value when asked again): every update the
// server sent is printed and reaches the live output in order, and the
// output without consumer, given up, is named with every message of the
// scan. The library's thread only hands each update over, so it lags seldom.
TEST(PvWatchNodeOutputs, EveryUpdateTheServerSendsReachesTheLiveOutputBesideADeadOne) {
    constexpr int kUpdates = 1500;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string nobody = "127.0.0.1:" + std::to_string(kel_test::free_port());
        Node::Options options{1, {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(1000ms)}}, "pvw", kPv, {nobody}};
        options.log_level = "INFO";
        options.flow_control = true;
        Node node(options);
        const std::int64_t frames = kUpdates + 1;
        node.send(start(0, frames));
        node.subscribed(1);
        node.ioc.post(kPv, "1.." + std::to_string(kUpdates));
        // The last value always comes: sent at once, or as the latest once
        // the client asks again.
        ASSERT_TRUE(wait_for_more(*node.process, "Value: " + std::to_string(kUpdates) + ".0\n", 0))
            << node.process->err();
        // What the server logged it sent, and what the node printed, agree.
        const auto printed = [&] { return static_cast<long>(kel_test::occurrences(node.process->out(), "PV: ")); };
        for (const auto until = std::chrono::steady_clock::now() + 20s;
             node.ioc.sent() != printed() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        const long sent = node.ioc.sent();
        ASSERT_EQ(printed(), sent) << node.ioc.log();
        const auto records = node.take(static_cast<std::size_t>(sent) + 1);
        const Got g = got_of(records);
        EXPECT_TRUE(g.started);
        ASSERT_EQ(g.frames.size(), static_cast<std::size_t>(sent));
        for (std::size_t i = 0; i < g.frames.size(); ++i) ASSERT_EQ(g.frames[i].first, static_cast<std::int64_t>(i));
        EXPECT_EQ(g.frames.back().second, static_cast<double>(kUpdates));
        const std::string address = "tcp://" + nobody;
        ASSERT_TRUE(wait_for_line(*node.process, "ERROR", address + " had no connection")) << node.process->err();
        EXPECT_EQ(count_in_errors(node.process->err(), address, "given up for scan 5: ([0-9]+) messages it did not get"),
                  std::optional<long>(frames + 2))
            << node.process->err();
        EXPECT_EQ(node.terminate(), std::optional<int>(0)) << node.process->err();
    }
}

// SIGTERM ends the node in order while an output's thread waits for a
// consumer, whichever kind: status 0, and one ERROR naming what it did not get.
struct EndRow {
    const char* name;
    bool paused;  // a connected consumer that takes nothing; else none at all
};
void PrintTo(const EndRow& r, std::ostream* os) { *os << r.name; }
class PvWatchNodeEnd : public testing::TestWithParam<EndRow> {};

TEST_P(PvWatchNodeEnd, SigtermEndsTheNodeWhileAnOutputWaits) {
    std::optional<kel_test::ConsumerPeer> paused;
    int port = kel_test::free_port();
    if (GetParam().paused) {
        paused.emplace(kel_test::ConsumerPeer::Options{.hwm = 1, .stop_after = 2, .rcvbuf = 4096}, port);
        port = paused->port();
    }
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    // A peer wait far longer than the test: only the signal ends the wait.
    Node node(Node::Options{0,
                            {{"KEL_PEER_WAIT_MS", "600000"}, {"KEL_EXIT_FLUSH_MS", "500"}},
                            "pvw",
                            kWave,
                            {"127.0.0.1:" + std::to_string(port)}});
    node.send(start(0, kBurst + 1));
    ASSERT_TRUE(node.ioc.wait_for(std::string("request EVENT_ADD ") + kWave)) << node.ioc.log();
    if (paused) {
        ASSERT_TRUE(paused->wait_stopped(60s)) << node.process->err();
    }
    for (int from = 1; from <= kBurst; from += 500) node.ioc.post(kWave, std::to_string(from) + ".." + std::to_string(from + 499));
    EXPECT_EQ(node.terminate(), std::optional<int>(0)) << node.process->err();
    EXPECT_TRUE(has_line(node.process->err(), "ERROR", address + " abandoned by the node's end; given up for scan 5"))
        << node.process->err();
    if (paused) paused->resume();
}

INSTANTIATE_TEST_SUITE_P(Consumers, PvWatchNodeEnd,
                         testing::Values(EndRow{"none", false}, EndRow{"paused", true}),
                         [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// The Channel Access connection as the node reports it.

TEST(PvWatchNodeConnection, AVariableNoServerHasIsNamedAfterThePeerWaitAndTakenWhenItAppears) {
    const char* absent = "bl:absent";
    Node node(Node::Options{1, {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(300ms)}}, "pvw", absent, {}});
    node.send(start(1, 1));
    EXPECT_EQ(node.take(2).size(), 2u);  // the start and its placeholder go out at once
    ASSERT_TRUE(wait_for_line(*node.process, "WARNING", std::string("process variable ") + absent +
                                                             " has not connected within"))
        << node.process->err();
    EXPECT_FALSE(has_line(node.process->err(), "INFO", "connected")) << node.process->err();
    node.ioc.restart({{kPv, "double", "10"}, {absent, "double", "7"}});
    ASSERT_TRUE(wait_for_line(*node.process, "INFO", std::string("process variable ") + absent + " connected"))
        << node.process->err();
    const auto got = node.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].get("camonitorValue"), Value(7.0));
    EXPECT_EQ(got[1].get("type"), Value("detector_scan_stop"));
}

TEST(PvWatchNodeConnection, AServerRestartedWithTheSameValueIsReportedAndAddsNoPoint) {
    Node node;
    node.send(start(0, 3));
    node.subscribed(1);
    auto got = node.take(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], real_frame(0, 10.0));
    ASSERT_TRUE(wait_for_line(*node.process, "INFO", std::string("process variable ") + kPv + " connected"));

    node.ioc.stop();
    ASSERT_TRUE(wait_for_line(*node.process, "WARNING", std::string("process variable ") + kPv + " disconnected"))
        << node.process->err();
    node.ioc.restart({{kPv, "double", "10"}});
    ASSERT_TRUE(wait_for_line(*node.process, "INFO", std::string("process variable ") + kPv + " reconnected"))
        << node.process->err();
    ASSERT_TRUE(wait_for_line(*node.process, "INFO", "again after the reconnect: not a new point"))
        << node.process->err();
    node.ioc.post(kPv, "11");
    node.ioc.post(kPv, "12");
    got = node.take(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], real_frame(1, 11.0));
    EXPECT_EQ(got[1], real_frame(2, 12.0));
    EXPECT_EQ(got[2], real_frame(2, 12.0, 5, "detector_scan_stop"));
    EXPECT_EQ(kel_test::occurrences(node.process->err(), "not a new point"), 1);
}

// The node's memory over many scans. Each scan opens a monitor of its own;
// what a closed one left behind would grow with the number of scans.

// The resident memory of process `pid` in KiB (VmRSS).
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
}

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine, so resident memory says
// nothing here; the scans still show that no callback reaches a freed monitor.
constexpr bool kMemoryTells = false;
constexpr int kScans = 100;
#else
constexpr bool kMemoryTells = true;
constexpr int kScans = 250;
#endif
constexpr int kSettled = 100;  // scans before the node's memory is taken as settled

TEST(PvWatchNodeMemory, ScansOneAfterAnotherLeaveNothingBehind) {
    // A long name (the client library takes up to about a thousand
    // characters): whatever a scan left behind of its monitor weighs more.
    const std::string pv = "bl:mem:" + std::string(900, 'm');
    Node node(Node::Options{1, {}, "pvw", pv, {}, {{pv, "double", "3"}}, "WARNING"});
    long settled = 0;
    for (int scan = 1; scan <= kScans; ++scan) {
        node.send(start(0, 1, scan));
        const auto got = node.take(3);  // the start, the variable's value, the stop
        ASSERT_EQ(got.size(), 3u) << "scan " << scan;
        ASSERT_EQ(got[1].get("camonitorValue"), Value(3.0)) << "scan " << scan;
        ASSERT_EQ(got[2].get("type"), Value("detector_scan_stop")) << "scan " << scan;
        ASSERT_EQ(got[2].get("scan_id"), Value(scan));
        if (scan == kSettled) settled = resident_kib(node.process->pid());
    }
    if (kMemoryTells) {
        // A monitor kept per scan costs more than 1 KiB with this name: some
        // 190 KiB over these scans; the node's own memory settles within 16.
        const long grown = resident_kib(node.process->pid()) - settled;
        EXPECT_LT(grown, 64) << "KiB grown over " << kScans - kSettled << " scans after the first " << kSettled;
    }
    EXPECT_EQ(node.terminate(), std::optional<int>(0)) << node.process->err();
    EXPECT_FALSE(has_line(node.process->err(), "ERROR", "")) << node.process->err();
}

}  // namespace
