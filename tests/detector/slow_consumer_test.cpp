// The detector node programs (frame_feed, frame_feed_legacy, crest_finder)
// behind a consumer that is slow, one that stops reading or is paused, one
// killed or restarted mid-scan, and none at all. A consumer with a live
// connection is never given up by a timer: it gets every frame and the stop
// in order, however long past the peer wait that takes, and one that takes
// nothing is named in a WARNING. A consumer is gone only after it had no
// connection for the wait, and then nothing more of its scan reaches its
// address; one back within the wait gets the rest. SIGTERM ends the node
// cleanly while a send waits, naming a consumer it abandons.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/json.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/slow_router.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

namespace {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;
using Env = std::map<std::string, std::string>;

// The slow consumer's kernel receive buffer: small, so that the node feels it soon.
constexpr int kSmallBuffer = 64 * 1024;
// A peer wait far shorter than the consumers' stalls: a sender that gave a
// living consumer up on a timer would show at once.
const char* const kShortWait = "300";
constexpr auto kSeveralWaits = 2000ms;
// Images of a scan that a consumer with ZeroMQ's default receive queue (1000
// messages) cannot hold with what the kernel buffers hold besides.
constexpr int kManyImages = 2000;

constexpr std::size_t kRows = 128, kCols = 128;  // 32 KiB images: far more than the kernel buffers hold

// A node program between the producer it reads and the output it sends to.
class Road {
public:
    // A derived road calls fed() in its destructor: the feed uses its producer.
    virtual ~Road() = default;
    // Starts the node with its output at 127.0.0.1:`output_port`.
    virtual void start(int output_port, Env env) = 0;
    // The text on the node's standard output that shows it reached image `index`.
    virtual std::string reached(int index) const = 0;
    // The image index a collect record carries.
    virtual Value index_of(const Value& collect) const = 0;

    // Feeds scan `scan_id` of `images` images on a thread of its own (the
    // producer waits while the node is slow); the previous feed ends first.
    // `cut`: the node is ended mid-scan, so the producer may find nobody
    // taking the rest.
    void feed(int scan_id, int images, bool cut = false) {
        if (feeder_.joinable()) feeder_.join();
        feeder_ = std::thread([this, scan_id, images, cut] {
            try {
                push_scan(scan_id, images);
            } catch (const std::exception& e) {
                if (!cut) ADD_FAILURE() << "feeding scan " << scan_id << ": " << e.what();
            }
        });
    }
    void fed() {
        if (feeder_.joinable()) feeder_.join();
    }

    kel_test::TempDir home;
    std::unique_ptr<kel_test::ChildProcess> node;

protected:
    virtual void push_scan(int scan_id, int images) = 0;
    Env with_home(Env env) const {
        env["HOME"] = home.str();
        return env;
    }

private:
    std::thread feeder_;
};

class CrestFinderRoad : public Road {
public:
    ~CrestFinderRoad() override { fed(); }
    void start(int output_port, Env env) override {
        const int port = kel_test::free_port();
        node = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin("crest_finder"),
            std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-n", "cf1", "-o",
                                     "127.0.0.1:" + std::to_string(output_port), "--log-level", "INFO"},
            with_home(std::move(env)));
        ASSERT_TRUE(node->wait_for_output("Listening on", 60s)) << node->out() << node->err();
        producer_ = std::make_unique<kel_test::Pusher>(port, false);
    }
    std::string reached(int index) const override { return "\"index\": " + std::to_string(index) + ","; }
    Value index_of(const Value& collect) const override { return collect.get("index"); }

protected:
    void push_scan(int scan_id, int images) override {
        producer_->send_json(Map{{"type", "detector_scan_start"}, {"scan_id", scan_id}, {"frame_count", images}});
        for (int i = 0; i < images; ++i) {
            producer_->send_json(Map{{"shape", List{kRows, kCols}}, {"dtype", "<u2"}});
            producer_->send(kel_test::EigerSim::image(i, "<u2", kRows, kCols).buffer().view());
            producer_->send("");
        }
    }

private:
    std::unique_ptr<kel_test::Pusher> producer_;
};

class EigerRoad : public Road {
public:
    explicit EigerRoad(bool legacy) : legacy_(legacy), sim_((home / "detector").string()) {
        std::filesystem::create_directories(home / "detector");
    }
    ~EigerRoad() override { fed(); }
    void start(int output_port, Env env) override {
        const std::string rest = sim_.address();
        env["KEL_EIGER_HTTP_PORT"] = rest.substr(rest.rfind(':') + 1);
        const int mirror_port = kel_test::free_port();
        node = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin(legacy_ ? "frame_feed_legacy" : "frame_feed"),
            std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(sim_.stream_port()), "-n", "det1", "-o",
                                     "127.0.0.1:" + std::to_string(output_port), "-c",
                                     "127.0.0.1:" + std::to_string(mirror_port), "--log-level", "INFO"},
            with_home(std::move(env)));
        ASSERT_TRUE(node->wait_for_output("sensorNode ip:", 60s)) << node->out() << node->err();
        mirror_.set(zmq::sockopt::linger, 0);
        mirror_.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
    }
    std::string reached(int index) const override {
        return (legacy_ ? "\"frame_number\": " : "\"image_id\": ") + std::to_string(index) + ",";
    }
    Value index_of(const Value& collect) const override {
        return legacy_ ? collect.get("frame_number") : collect.get("det1").get("image_id");
    }

protected:
    void push_scan(int scan_id, int images) override {
        const Value header = Map{{"scan_id", scan_id},
                                 {"filepath_store_dir", (home / "series").string()},
                                 {"filepath_store_filename", "scan" + std::to_string(scan_id)}};
        sim_.write_series(scan_id, images);  // the files the node downloads at the series end
        if (legacy_) {
            sim_.push_raw(kel_test::EigerSim::legacy_frame(
                Map{{"htype", "dheader-1.0"}, {"series", scan_id}, {"nimages", images}, {"header_detail", header}}));
        } else {
            sim_.push_raw(kel::encode(Map{{"type", "start"},
                                          {"series_id", scan_id},
                                          {"number_of_images", images},
                                          {"user_data", header}})
                              .str());
        }
        for (int i = 0; i < images; ++i) {
            const kel::NdArray pixels = kel_test::EigerSim::image(i, "<u2", kRows, kCols);
            if (legacy_) {
                sim_.push_raw(kel_test::EigerSim::legacy_frame(Map{{"htype", "dimage-1.0"},
                                                                   {"series", scan_id},
                                                                   {"frame", i},
                                                                   {"shape", List{kRows, kCols}},
                                                                   {"type", "uint16"}},
                                                               pixels.buffer().view()));
            } else {
                sim_.push_raw(kel_test::EigerSim::cbor_image(scan_id, i, pixels, "none"));
            }
        }
        sim_.push_raw(legacy_ ? kel::dumps_json(Map{{"htype", "dseries_end-1.0"}, {"series", scan_id}})
                              : kel::encode(Map{{"type", "end"}, {"series_id", scan_id}}).str());
    }

private:
    bool legacy_;
    kel_test::EigerSim sim_;
    // The mirror's consumer: its queue takes the few start and end messages
    // of a row unread, so no mirror send waits or misses.
    zmq::context_t mirror_context_{1};
    zmq::socket_t mirror_{mirror_context_, zmq::socket_type::pull};
};

struct Program {
    const char* name;
    std::function<std::unique_ptr<Road>()> make;
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class DetectorOutput : public testing::TestWithParam<Program> {};

// Whether the records hold scan `scan_id` whole: its start, images 0..n-1 and
// its stop, in this order, each once (records of other scans ignored).
testing::AssertionResult whole_scan(const Road& road, const std::vector<Value>& records, int scan_id, int images) {
    std::vector<std::string> seen;
    int next = 0;
    bool started = false, stopped = false;
    for (const Value& r : records) {
        if (!r.is_map() || r.get("scan_id") != Value(scan_id)) continue;
        const Value& type = r.get("type");
        if (type == Value("detector_scan_start")) {
            if (started) return testing::AssertionFailure() << "a second start";
            started = true;
        } else if (type == Value("detector_scan_collect")) {
            if (!started || stopped) return testing::AssertionFailure() << "an image outside the scan";
            if (road.index_of(r) != Value(next)) {
                return testing::AssertionFailure() << "image " << kel::repr(road.index_of(r)) << " where " << next
                                                   << " was due";
            }
            ++next;
        } else if (type == Value("detector_scan_stop")) {
            if (stopped) return testing::AssertionFailure() << "a second stop";
            stopped = true;
        }
    }
    if (!started || !stopped || next != images) {
        return testing::AssertionFailure() << "start " << started << ", " << next << " of " << images
                                           << " images, stop " << stopped;
    }
    return testing::AssertionSuccess();
}

// Whether `log` holds a line of `level` that contains `needle`.
bool has_line(const std::string& log, const std::string& level, const std::string& needle) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" " + level + " ") != std::string::npos && line.find(needle) != std::string::npos) return true;
    }
    return false;
}

bool wait_for_line(const kel_test::ChildProcess& node, const std::string& level, const std::string& needle,
                   std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;;) {
        if (has_line(node.err(), level, needle)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool has_stop(const std::vector<Value>& records, int scan_id) {
    for (const Value& r : records) {
        if (r.is_map() && r.get("scan_id") == Value(scan_id) && r.get("type") == Value("detector_scan_stop")) return true;
    }
    return false;
}

}  // namespace

TEST_P(DetectorOutput, ASlowConsumerGetsEveryFrameAndTheStopInOrderOnce) {
    // 150 images at 25 a second take 6 s: many times the peer wait, the
    // node paced by the consumer throughout (its queue holds 10 images and
    // its kernel buffer a few).
    constexpr int kImages = 150;
    kel_test::SlowRouter sink(40ms, {}, kSmallBuffer);
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(sink.port(), {{"KEL_PEER_WAIT_MS", "1000"}}));
    road->feed(1, kImages);
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return has_stop(r, 1); }, 100s)) << road->node->err();
    road->fed();
    const std::vector<Value> records = sink.records();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kImages + 2));
    EXPECT_TRUE(whole_scan(*road, records, 1, kImages));
    EXPECT_EQ(road->node->err().find("gone"), std::string::npos) << road->node->err();
}

TEST_P(DetectorOutput, AConsumerThatTakesNothingIsHeldWithOneWarningAndGetsTheWholeScanWhenItReadsAgain) {
    // Connected but reading nothing for many peer waits: the node holds the
    // scan, names the consumer in a WARNING, and gives nothing up.
    kel_test::SlowRouter sink(0ms, {}, kSmallBuffer, /*reading=*/false);
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(sink.port(), {{"KEL_PEER_WAIT_MS", kShortWait}}));
    road->feed(1, 600);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(sink.port());
    ASSERT_TRUE(wait_for_line(*road->node, "WARNING", address, 60s)) << road->node->err();
    std::this_thread::sleep_for(kSeveralWaits);  // the consumer stays stuck for several waits
    EXPECT_FALSE(has_line(road->node->err(), "ERROR", "")) << road->node->err();

    sink.resume();
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return has_stop(r, 1); }, 100s)) << road->node->err();
    road->fed();
    EXPECT_TRUE(whole_scan(*road, sink.records(), 1, 600));
    road->feed(2, 5);
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return has_stop(r, 2); }, 60s)) << road->node->err();
    EXPECT_TRUE(whole_scan(*road, sink.records(), 2, 5));
    const std::string err = road->node->err();
    EXPECT_FALSE(has_line(err, "ERROR", "")) << err;
    EXPECT_TRUE(has_line(err, "INFO", address)) << "no line says the consumer takes again:\n" << err;

    ::kill(road->node->pid(), SIGTERM);
    EXPECT_EQ(road->node->wait(60s), std::optional<int>(0)) << road->node->err();
}

TEST_P(DetectorOutput, SigtermEndsTheNodeCleanlyWhileItsOutputHasNoPeer) {
    // Nothing listens at the output, and the peer wait is far longer than the test.
    const int nobody = kel_test::free_port();
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(nobody, {{"KEL_PEER_WAIT_MS", "600000"}, {"KEL_EXIT_FLUSH_MS", "500"}}));
    road->feed(1, 60);
    ASSERT_TRUE(road->node->wait_for_output(road->reached(8), 60s)) << road->node->out() << road->node->err();
    ::kill(road->node->pid(), SIGTERM);
    EXPECT_EQ(road->node->wait(60s), std::optional<int>(0)) << road->node->err();
    EXPECT_EQ(road->node->out().find(road->reached(58)), std::string::npos)
        << "the node sent on although nobody took its output";
}

// The consumers below are processes of their own with ZeroMQ's default
// receive queue (consumer_peer); one that is paused or killed stops itself
// after a given record, and the test resumes or kills it there.

using kel_test::ConsumerPeer;

ConsumerPeer::Options sink_options(int pace_ms, long stop_after = -1) {
    return {.pace = std::chrono::milliseconds(pace_ms), .stop_after = stop_after, .rcvbuf = kSmallBuffer};
}

std::size_t records_of(const std::vector<Value>& records, int scan_id) {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [scan_id](const Value& r) {
        return r.is_map() && r.get("scan_id") == Value(scan_id);
    }));
}

TEST_P(DetectorOutput, AConsumerReadingSteadilyWithTheDefaultQueueGetsEveryFrameAndTheStop) {
    // Its receive queue fills, and then it takes nothing off the wire for
    // many peer waits while it reads half of it: slow, not dead.
    ConsumerPeer sink(sink_options(3));
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(sink.port(), {{"KEL_PEER_WAIT_MS", kShortWait}}));
    road->feed(1, kManyImages);
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return has_stop(r, 1); }, 200s)) << road->node->err();
    road->fed();
    const std::vector<Value> records = sink.records();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kManyImages + 2));
    EXPECT_TRUE(whole_scan(*road, records, 1, kManyImages));
    EXPECT_FALSE(has_line(road->node->err(), "ERROR", "")) << road->node->err();
}

TEST_P(DetectorOutput, AConsumerPausedForSeveralWaitsGetsEveryFrameAndTheStop) {
    ConsumerPeer sink(sink_options(0, /*stop_after=*/1));
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(sink.port(), {{"KEL_PEER_WAIT_MS", kShortWait}}));
    road->feed(1, kManyImages);
    ASSERT_TRUE(sink.wait_stopped(120s)) << road->node->err();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(sink.port());
    EXPECT_TRUE(wait_for_line(*road->node, "WARNING", address, 60s)) << road->node->err();
    std::this_thread::sleep_for(kSeveralWaits);  // paused for several waits
    sink.resume();
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return has_stop(r, 1); }, 200s)) << road->node->err();
    road->fed();
    const std::vector<Value> records = sink.records();
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kManyImages + 2));
    EXPECT_TRUE(whole_scan(*road, records, 1, kManyImages));
    const std::string err = road->node->err();
    EXPECT_FALSE(has_line(err, "ERROR", "")) << err;
    EXPECT_TRUE(has_line(err, "INFO", address)) << "no line says the consumer takes again:\n" << err;
}

TEST_P(DetectorOutput, AConsumerRestartedWithinTheWaitGetsTheRestOfTheScan) {
    const int port = kel_test::free_port();
    auto first = std::make_unique<ConsumerPeer>(sink_options(2, /*stop_after=*/51), port);
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(port, {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(20s)}}));
    road->feed(1, kManyImages);
    ASSERT_TRUE(first->wait_stopped(120s)) << road->node->err();
    first->kill();
    first.reset();
    ConsumerPeer second(sink_options(0), port);
    ASSERT_TRUE(second.wait_until([](const auto& r) { return has_stop(r, 1); }, 200s)) << road->node->err();
    road->fed();
    // What the killed consumer held is lost with it; the rest of the scan,
    // from some image on, and its stop reach the new one, each once.
    const std::vector<Value> records = second.records();
    ASSERT_GE(records.size(), 2u);
    std::optional<std::int64_t> previous;
    for (const Value& r : records) {
        if (r.get("type") != Value("detector_scan_collect")) continue;
        const std::int64_t index = road->index_of(r).as_int();
        if (previous) {
            EXPECT_EQ(index, *previous + 1) << "images are missing or repeated";
        }
        previous = index;
    }
    EXPECT_EQ(previous, std::optional<std::int64_t>(kManyImages - 1));
    EXPECT_EQ(records.back().get("type"), Value("detector_scan_stop"));
    // At most one ERROR: the killed consumer's connection closed with messages
    // its kernel had not acknowledged, at least one and no more than it
    // missed (none when its kernel had taken all that left: what it held
    // unread is lost with it, and no sender can see that).
    const std::string err = road->node->err();
    const std::regex lost(" ERROR [^\n]* lost its connection; at least ([0-9]+) messages");
    std::vector<long> counts;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), lost); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stol((*it)[1]));
    ASSERT_LE(counts.size(), 1u) << err;
    const long missed = road->index_of(records.front().get("type") == Value("detector_scan_collect")
                                           ? records.front()
                                           : records.at(1))
                            .as_int() -
                        50;  // the first consumer took the start and images 0..49
    for (const long count : counts) {
        EXPECT_GE(count, 1) << err;
        EXPECT_LE(count, std::max(missed, 1L)) << err;
    }
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" ERROR ") != std::string::npos) {
            EXPECT_NE(line.find(" lost its connection; at least "), std::string::npos) << line;
        }
    }
}

TEST_P(DetectorOutput, AConsumerKilledMidScanIsGoneAfterTheWaitAndItsSuccessorGetsOnlyTheNextScanWhole) {
    const int port = kel_test::free_port();
    auto first = std::make_unique<ConsumerPeer>(sink_options(2, /*stop_after=*/51), port);
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(port, {{"KEL_PEER_WAIT_MS", kShortWait}}));
    road->feed(1, kManyImages);
    ASSERT_TRUE(first->wait_stopped(120s)) << road->node->err();
    first->kill();
    first.reset();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(wait_for_line(*road->node, "ERROR", address, 60s)) << road->node->err();
    road->fed();  // the node reads the rest of the scan and sends nothing of it

    ConsumerPeer second(sink_options(0), port);
    road->feed(2, 5);
    ASSERT_TRUE(second.wait_until([](const auto& r) { return has_stop(r, 2); }, 60s)) << road->node->err();
    const std::vector<Value> records = second.records();
    EXPECT_EQ(records_of(records, 1), 0u) << "the abandoned scan reached the new consumer";
    EXPECT_TRUE(whole_scan(*road, records, 2, 5));
    const std::string err = road->node->err();
    std::smatch count;
    EXPECT_TRUE(std::regex_search(err, count, std::regex("scan 1[^\\n]* ([0-9]+) (messages|of)"))) << err;
}

TEST_P(DetectorOutput, SigtermAbandonsAConsumerThatTakesNothingWithOneErrorNamingIt) {
    // A consumer that queues nothing itself, so that the node feels the pause
    // within a few hundred images, all of which the producer's queue holds
    // once the node has ended.
    ConsumerPeer::Options options = sink_options(0, /*stop_after=*/1);
    options.hwm = 1;
    ConsumerPeer sink(options);
    auto road = GetParam().make();
    ASSERT_NO_FATAL_FAILURE(road->start(sink.port(), {{"KEL_PEER_WAIT_MS", kShortWait}, {"KEL_EXIT_FLUSH_MS", "500"}}));
    road->feed(1, 400, /*cut=*/true);
    ASSERT_TRUE(sink.wait_stopped(120s)) << road->node->err();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(sink.port());
    ASSERT_TRUE(wait_for_line(*road->node, "WARNING", address, 60s)) << road->node->err();
    ::kill(road->node->pid(), SIGTERM);
    EXPECT_EQ(road->node->wait(60s), std::optional<int>(0)) << road->node->err();
    const std::string err = road->node->err();
    EXPECT_TRUE(has_line(err, "ERROR", address)) << err;
    EXPECT_TRUE(has_line(err, "ERROR", "scan 1")) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DetectorOutput,
    testing::Values(Program{"frame_feed", [] { return std::unique_ptr<Road>(new EigerRoad(false)); }},
                    Program{"frame_feed_legacy", [] { return std::unique_ptr<Road>(new EigerRoad(true)); }},
                    Program{"crest_finder", [] { return std::unique_ptr<Road>(new CrestFinderRoad()); }}),
    [](const testing::TestParamInfo<Program>& i) { return std::string(i.param.name); });
