// sensorNodeAlt run from its command line: a producer binds a PUSH socket and
// sends JSON texts; a ROUTER sink receives what the node sends.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <zmq.hpp>

#include "kel/json.hpp"
#include "kel/value.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/time_factor.hpp"

namespace {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

struct Node {
    explicit Node(std::vector<std::string> extra = {}, std::string ip = "127.0.0.1") {
        producer = std::make_unique<kel_test::Pusher>(port, true);
        std::vector<std::string> args{"-i", ip, "-p", std::to_string(port), "-o",
                                      "127.0.0.1:" + std::to_string(sink.port())};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<kel_test::ChildProcess>(kel_test::bin("sensorNodeAlt"), args);
    }
    Value frame(const Value& record) {
        producer->send_json(record);
        auto got = sink.next();
        EXPECT_TRUE(got) << process->err();
        return got ? *got : Value();
    }

    int port = kel_test::free_port();
    kel_test::RouterSink sink;
    std::unique_ptr<kel_test::Pusher> producer;
    std::unique_ptr<kel_test::ChildProcess> process;
};

Value record(Value data1, const char* dtype, const char* shape) {
    return Map{{"type", "detector_scan_collect"}, {"scan_id", 3}, {"dtype", dtype}, {"shape", shape},
               {"data1", std::move(data1)}};
}

TEST(SensorNodeAlt, DataTextsBecomeArraysOfTheirTypeAndShape) {
    struct Case {
        const char* data;
        const char* dtype;
        const char* shape;
        std::vector<std::size_t> dims;
        std::vector<std::int64_t> values;
    };
    std::vector<Case> cases{
        {"1,2,3,4,5,6", "<u2", "(2, 3)", {2, 3}, {1, 2, 3, 4, 5, 6}},
        {"1, 2, 3", "<i4", "[3]", {3}, {1, 2, 3}},
        {"1,,2,3,", "<i4", "3", {3}, {1, 2, 3}},
        {"1,2,3,4,5,6", "<i8", "(-1, 2)", {3, 2}, {1, 2, 3, 4, 5, 6}},
        {"-1,2,-3,4,5,6", ">i2", "(6,)", {6}, {-1, 2, -3, 4, 5, 6}},
        {"7,8", "<f8", " [ 2 , 1 ] ", {2, 1}, {7, 8}},
    };
    Node node;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data + std::string(" ") + c.shape);
        Value got = node.frame(record(c.data, c.dtype, c.shape));
        ASSERT_TRUE(got.at("data1").is_array()) << kel::repr(got);
        const kel::NdArray& a = got.at("data1").as_array();
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.shape(), c.dims);
        std::vector<std::int64_t> values;
        for (std::size_t i = 0; i < a.count(); ++i) values.push_back(a.int_at(i));
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(got.at("shape"), Value(c.shape));  // forwarded as it came
        EXPECT_EQ(got.at("dtype"), Value(c.dtype));
        EXPECT_EQ(got.at("scan_id"), Value(3));
    }
}

// Each row: a data text and dtype sent, and the array read back from the
// node's output: its dtype and its element bytes exactly.
TEST(SensorNodeAlt, EveryNumberTypeOfTheArrayNotationGoesOutExactly) {
    struct Case {
        const char* data;
        const char* dtype;
        std::string bytes;
    };
    const auto b = [](std::initializer_list<unsigned char> l) { return std::string(l.begin(), l.end()); };
    std::vector<Case> cases{
        {"9223372036854775808,18446744073709551615", "<u8",
         b({0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
        {"0,1,-2,65504", "<f2", b({0, 0, 0x00, 0x3c, 0x00, 0xc0, 0xff, 0x7b})},
        {"1,2048", ">f2", b({0x3c, 0x00, 0x68, 0x00})},
        {"1,0,1,1", "|b1", b({1, 0, 1, 1})},
    };
    Node node;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dtype) + " " + c.data);
        Value got = node.frame(record(c.data, c.dtype, "(-1,)"));
        ASSERT_TRUE(got.at("data1").is_array()) << kel::repr(got);
        const kel::NdArray& a = got.at("data1").as_array();
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.buffer().view(), c.bytes);
    }
}

TEST(SensorNodeAlt, DataTextWithoutIntegersIsForwardedAsItCameWithItsLine) {
    Node node;
    Value both = Map{{"dtype", "<u2"}, {"shape", "2"}, {"data1", ""}, {"data2", ",,"}};
    EXPECT_EQ(node.frame(both), both);
    Value one = Map{{"dtype", nullptr}, {"shape", "2"}, {"data2", ","}, {"extra", Map{{"a", List{1, 2.5, nullptr}}}}};
    EXPECT_EQ(node.frame(one), one);
    EXPECT_EQ(node.process->out().substr(node.process->out().find('\n') + 1),
              "Missing 'data1'key\nMissing 'data2' key\nMissing 'data2' key\n");
}

TEST(SensorNodeAlt, FrameWithoutDataKeysIsForwardedAsDecoded) {
    Node node;
    for (Value r : {Value(Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"dtype", "nonsense"}, {"shape", "1"}}),
                    Value(Map{{"dtype", nullptr}, {"shape", "(2, 3)"}, {"flag", true}})}) {
        EXPECT_EQ(node.frame(r), r);
    }
    EXPECT_EQ(node.process->out().find("Missing"), std::string::npos);
}

TEST(SensorNodeAlt, BothDataKeysAreConverted) {
    Node node;
    Value got = node.frame(Map{{"dtype", "|u1"}, {"shape", "2"}, {"data1", "1,2"}, {"data2", "3,4"}});
    EXPECT_EQ(got.at("data1").as_array().buffer().view(), std::string("\x01\x02", 2));
    EXPECT_EQ(got.at("data2").as_array().buffer().view(), std::string("\x03\x04", 2));
}

TEST(SensorNodeAlt, UnusableFrameIsLoggedAndDroppedAndTheNextGoesOn) {
    std::vector<std::string> bad{
        "not json",
        "[1, 2]",
        "\xff",
        R"j({"shape": "2", "data1": "1,2"})j",
        R"j({"dtype": "<u2", "data1": "1,2"})j",
        R"j({"dtype": "<u2", "shape": [2], "data1": "1,2"})j",
        R"j({"dtype": "<u2", "shape": [2]})j",
        R"j({"dtype": "<u2", "shape": "(2, 3]", "data1": "1,2"})j",
        R"j({"dtype": "<u2", "shape": "(-1, -1)", "data1": "1,2"})j",
        R"j({"dtype": "<u2", "shape": "(2, 3)", "data1": "1,2,3,4,5"})j",
        R"j({"dtype": "<u2", "shape": "2", "data1": "1, ,2"})j",
        R"j({"dtype": "<u2", "shape": "2", "data1": "1.5,2"})j",
        R"j({"dtype": "<u2", "shape": "2", "data1": 12})j",
        R"j({"dtype": "|u1", "shape": "2", "data1": "1,256"})j",
        R"j({"dtype": "<u2", "shape": "2", "data1": "-1,2"})j",
        R"j({"dtype": "<x2", "shape": "2", "data1": "1,2"})j",
        R"j({"dtype": null, "shape": "2", "data1": "1,2"})j",
        R"j({"dtype": "<u2", "shape": "2", "data1": "1,2", "data2": "1,2,3"})j",
    };
    Node node({"-n", "qo_bad"});
    Value good = Map{{"dtype", "<u2"}, {"shape", "1"}, {"data1", "9"}};
    for (const std::string& frame : bad) {
        SCOPED_TRACE(frame);
        node.producer->send(frame);
        Value got = node.frame(good);
        ASSERT_TRUE(got.at("data1").is_array()) << kel::repr(got);
        EXPECT_EQ(got.at("data1").as_array().int_at(0), 9);
    }
    std::string err = node.process->err();
    std::size_t lines = 0;
    for (std::size_t at = err.find("ERROR"); at != std::string::npos; at = err.find("ERROR", at + 1)) ++lines;
    EXPECT_EQ(lines, bad.size()) << err;
    EXPECT_NE(err.find("qo_bad: frame dropped"), std::string::npos) << err;
}

TEST(SensorNodeAlt, CommandLine) {
    kel_test::RouterSink sink;
    std::string out = "127.0.0.1:" + std::to_string(sink.port());
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-o", "127.0.0.1"}, {"-o", out + ":['sweep']"},
                                          {"-o", out, "-b", "x"}, {"-o", out, "--log-level", "LOUD"}}) {
        kel_test::ChildProcess node(kel_test::bin("sensorNodeAlt"), args);
        EXPECT_EQ(node.wait(20s), 2) << node.err();
        EXPECT_EQ(node.out(), "");
    }
    int port = kel_test::free_port();
    kel_test::Pusher producer(port, true);
    kel_test::ChildProcess node(kel_test::bin("sensorNodeAlt"),
                                {"-n", "qo_title", "-p", std::to_string(port), "-b", "4", "-o", out, "127.0.0.1:1"});
    // The default ip 0.0.0.0 is connected to, not bound: it reaches the producer on this host.
    producer.send_json(Map{{"dtype", "<u2"}, {"shape", "1"}, {"data1", "5"}});
    ASSERT_TRUE(sink.next()) << node.err();
    EXPECT_EQ(node.out(), "sensorNode_qo ip: 0.0.0.0 port:" + std::to_string(port) + " name: qo_title outputs: [[\"127.0.0.1\", " +
                              std::to_string(sink.port()) + "], [\"127.0.0.1\", 1]]\n");
    std::ifstream comm("/proc/" + std::to_string(node.pid()) + "/comm");
    std::string title;
    std::getline(comm, title);
    EXPECT_EQ(title, "qo_title");
}

// The node before a consumer that is slow, paused or absent: one that has no
// connection for the peer wait is given up with one ERROR line counting what
// it did not get, and gets every frame again from its next connection on;
// SIGTERM ends the node while it waits.

// A frame of 8000 integers: 64 KB a record, so that a few hundred are more
// than the kernel holds for a paused consumer.
std::string big_frame(int n) {
    std::string data;
    for (int i = 0; i < 8000; ++i) data += (i ? "," : "") + std::to_string(n);
    return kel::dumps_json(Map{{"n", n}, {"dtype", "<i8"}, {"shape", "8000"}, {"data1", data}});
}

struct PacedNode {
    PacedNode(int output_port, std::map<std::string, std::string> env) {
        producer = std::make_unique<kel_test::Pusher>(port, true);
        process = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin("sensorNodeAlt"),
            std::vector<std::string>{"-n", "qo", "-i", "127.0.0.1", "-p", std::to_string(port), "-o",
                                     "127.0.0.1:" + std::to_string(output_port), "--log-level", "DEBUG"},
            env);
    }
    // Waits until the node's standard error holds `text` `times` times.
    bool logged(const std::string& text, std::size_t times = 1) const {
        for (const auto deadline = std::chrono::steady_clock::now() + 60s;;) {
            if (static_cast<std::size_t>(kel_test::occurrences(process->err(), text)) >= times) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // The number in the ERROR line that `pattern` finds, or nothing.
    std::optional<long> count(const std::string& pattern) const {
        std::smatch m;
        const std::string err = process->err();
        if (!std::regex_search(err, m, std::regex(pattern))) return std::nullopt;
        return std::stol(m[1]);
    }

    int port = kel_test::free_port();
    std::unique_ptr<kel_test::Pusher> producer;
    std::unique_ptr<kel_test::ChildProcess> process;
};

TEST(SensorNodeAlt, AConsumerWithoutConnectionIsGivenUpAndEveryFrameIsCountedOrDeliveredWhenItComes) {
    const int out = kel_test::free_port();
    PacedNode node(out, {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(300ms)}});
    int pushed = 0;
    for (; pushed < 40; ++pushed) node.producer->send(big_frame(pushed));
    ASSERT_TRUE(node.logged("had no connection for")) << node.process->err();
    const auto given_up = node.count("ERROR [^\\n]*had no connection for [0-9]+ ms; given up for its frames: ([0-9]+) messages");
    ASSERT_TRUE(given_up) << node.process->err();
    // What comes while it has no connection is dropped and counted; once it
    // is back, every frame reaches it.
    kel_test::ConsumerPeer sink({}, out);
    std::size_t got = 0;
    for (int tries = 0; got == 0 && tries < 100; ++tries) {
        node.producer->send(big_frame(pushed++));
        sink.wait_until([](const auto& r) { return !r.empty(); }, 200ms);
        got = sink.records().size();
    }
    ASSERT_GT(got, 0u) << node.process->err();
    for (int i = 0; i < 5; ++i) node.producer->send(big_frame(pushed++));
    const std::size_t first = static_cast<std::size_t>(sink.records().front().at("n").as_int());
    ASSERT_TRUE(sink.wait_until([&](const auto& r) { return r.size() == static_cast<std::size_t>(pushed) - first; }, 60s))
        << node.process->err();
    const long dropped = node.count("did not get ([0-9]+) frames read while it had no connection").value_or(0);
    EXPECT_EQ(*given_up + dropped, static_cast<long>(first)) << node.process->err();
    ::kill(node.process->pid(), SIGTERM);
    EXPECT_EQ(node.process->wait(60s), std::optional<int>(0)) << node.process->err();
}

// A paused consumer (SIGSTOP, ZeroMQ's default queues) behind hundreds of
// large frames: the node holds its producer back instead of taking all it
// sends, so its memory stays bounded (its peak far below what the producer
// sent), and once resumed the consumer gets every frame, in order, once.
long vm_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine, so the node's peak memory
// says nothing there; the frames still show that nothing is dropped.
constexpr bool kPeakTells = false;
constexpr int kHeldFrames = 60;
#else
constexpr bool kPeakTells = true;
constexpr int kHeldFrames = 300;
#endif

TEST(SensorNodeAlt, APausedConsumerHoldsTheProducerBackAndGetsEveryFrameOnceResumed) {
    constexpr int kFrames = kHeldFrames;
    // About 585 KiB of JSON a frame: the data text of 100000 integers.
    std::string data;
    int values = 0;
    for (; data.size() < 585 * 1024; ++values) data += (values ? "," : "") + std::to_string(10000 + values % 50000);
    auto frame = [&](int n) {
        return kel::dumps_json(Map{{"n", n}, {"dtype", "<u2"}, {"shape", std::to_string(values)}, {"data1", data}});
    };
    const std::size_t sent_bytes = frame(0).size() * kFrames;

    const int out = kel_test::free_port();
    kel_test::ConsumerPeer sink({.stop_after = 1}, out);
    const int port = kel_test::free_port();
    zmq::context_t context(1);
    zmq::socket_t producer(context, zmq::socket_type::push);
    producer.set(zmq::sockopt::sndhwm, 2);  // the producer holds little itself: the node is what takes
    producer.set(zmq::sockopt::linger, 0);
    producer.bind("tcp://127.0.0.1:" + std::to_string(port));
    kel_test::ChildProcess node(kel_test::bin("sensorNodeAlt"),
                                {"-n", "qo", "-i", "127.0.0.1", "-p", std::to_string(port), "-o",
                                 "127.0.0.1:" + std::to_string(out), "--log-level", "INFO"},
                                {{"KEL_PEER_WAIT_MS", "300"}});
    std::atomic<bool> ending{false};
    std::thread feed([&] {
        zmq::pollitem_t room{producer.handle(), 0, ZMQ_POLLOUT, 0};
        for (int n = 0; n < kFrames && !ending;) {
            if (zmq::poll(&room, 1, 100ms) == 0) continue;
            const std::string text = frame(n);
            if (producer.send(zmq::buffer(text), zmq::send_flags::dontwait)) ++n;
        }
    });
    struct Join {
        std::atomic<bool>& ending;
        std::thread& t;
        ~Join() {
            ending = true;
            t.join();
        }
    } join{ending, feed};

    ASSERT_TRUE(sink.wait_stopped(120s)) << node.err();
    ASSERT_TRUE(node.wait_for_error("is connected but has taken nothing", 60s)) << node.err();
    sink.resume();
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return r.size() >= kFrames; }, 600s)) << node.err();
    const long peak_kib = vm_peak_kib(node.pid());
    const std::vector<Value> got = sink.records();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int n = 0; n < kFrames; ++n) ASSERT_EQ(got[n].get("n"), Value(n)) << "frames missing, repeated or out of order";
    EXPECT_EQ(node.err().find(" ERROR "), std::string::npos) << node.err();
    // Held back, the node holds a few frames at a time; taking everything
    // the producer sends, it would hold nearly all of them at once.
    ASSERT_GT(peak_kib, 0);
    if (kPeakTells) {
        EXPECT_LT(static_cast<std::size_t>(peak_kib) * 1024, sent_bytes / 3)
            << "peak " << peak_kib / 1024 << " MiB for " << sent_bytes / (1 << 20) << " MiB sent";
    }
    ::kill(node.pid(), SIGTERM);
    EXPECT_EQ(node.wait(60s), std::optional<int>(0)) << node.err();
}

struct EndRow {
    const char* name;
    bool paused;  // a connected consumer that takes nothing; else none at all
};
void PrintTo(const EndRow& r, std::ostream* os) { *os << r.name; }
class SensorNodeAltEnd : public testing::TestWithParam<EndRow> {};

TEST_P(SensorNodeAltEnd, SigtermEndsTheNodeWhileItsOutputWaits) {
    std::optional<kel_test::ConsumerPeer> paused;
    int out = kel_test::free_port();
    if (GetParam().paused) {
        paused.emplace(kel_test::ConsumerPeer::Options{.hwm = 1, .stop_after = 1, .rcvbuf = 4096}, out);
    }
    // A peer wait far longer than the test: only the signal ends the wait.
    PacedNode node(out, {{"KEL_PEER_WAIT_MS", GetParam().paused ? kel_test::scaled_ms(300ms) : "600000"},
                         {"KEL_EXIT_FLUSH_MS", "500"}});
    if (paused) {
        node.producer->send(big_frame(0));
        ASSERT_TRUE(paused->wait_stopped(60s)) << node.process->err();
    }
    for (int n = 1; n <= 300; ++n) node.producer->send(big_frame(n));
    if (paused) {
        ASSERT_TRUE(node.logged("is connected but has taken nothing")) << node.process->err();
    } else {
        // Its 17th frame waits: the output's queue (16) is full.
        ASSERT_TRUE(node.logged("DEBUG root: qo: ", 17)) << node.process->err();
    }
    ::kill(node.process->pid(), SIGTERM);
    EXPECT_EQ(node.process->wait(60s), std::optional<int>(0)) << node.process->err();
    const auto abandoned = node.count("ERROR [^\\n]*abandoned by the node's end; given up for its frames: ([0-9]+) messages");
    ASSERT_TRUE(abandoned) << node.process->err();
    if (paused) {
        paused->resume();
    } else {
        EXPECT_EQ(*abandoned, 17) << node.process->err();
    }
}

INSTANTIATE_TEST_SUITE_P(Consumers, SensorNodeAltEnd,
                         testing::Values(EndRow{"none", false}, EndRow{"paused", true}),
                         [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

}  // namespace
