// The mirror socket's consumer stops taking while the detector goes on: the
// node waits for it once, then gives it up until it takes again, so the
// detector stream keeps its pace and its consumer gets every series; what the
// mirror missed is counted, one ERROR line per series, and nothing is lost
// unnamed. frame_feed as a program against the detector simulator with a
// consumer that stops reading; both node classes in process with a mirror
// that has no consumer until the test connects one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "kel/eiger/frame_ctl.hpp"
#include "kel/eiger/sensor_node.hpp"
#include "kel/eiger_legacy/sensor_node_v1.hpp"
#include "kel/logging.hpp"
#include "kel/eiger/http_client.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel/json.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/logged_lines.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Map;
using kel::Value;

// One byte string of this size in the user header makes every start message
// large (its IOC copy keeps it; it is printed as its size): a few of them fill
// the kernels' buffers on the mirror's way.
constexpr std::size_t kPad = 1 << 20;
// An array the mirror's copy keeps where a user header holds it in a list
// or a tagged item (only arrays held in maps become 0).
const kel::NdArray kSmallArray = kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3}, {3});
// Series the mirror misses after it was first given up: none of them waits.
constexpr int kMissedAfterGiveUp = 3;

// The detector simulator, the node program with one output (a ROUTER sink)
// and a mirror consumer in this process, which reads while the test lets it.
class MirrorRig {
public:
    MirrorRig() : sim((home / "detector").string()) {
        kel_test::write_file(home / ".kel" / "kel_settings.yaml", "computerCenter:\n  enable: false\n");
        sim.set_config("detector", "nimages", 1);
        sim.set_config("stream", "header_appendix",
                       Map{{"filepath_store_dir", (home / "series").string()},
                           {"filepath_store_filename", "scan1"},
                           {"pad", kel::Bytes(std::string(kPad, 'p'))}});
        const std::string detector = sim.address();
        node = std::make_unique<kel_test::ChildProcess>(
            kel_test::bin("frame_feed"),
            std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(sim.stream_port()), "-n", "det1", "-o",
                                     "127.0.0.1:" + std::to_string(output.port()), "-c",
                                     "127.0.0.1:" + std::to_string(mirror_port), "--log-level", "INFO"},
            std::map<std::string, std::string>{{"HOME", home.str()},
                                               {"KEL_EIGER_HTTP_PORT", detector.substr(detector.rfind(':') + 1)},
                                               {"KEL_EIGER_MIRROR_QUEUE", "1"},
                                               {"KEL_EIGER_MIRROR_TIMEOUT_MS", kel_test::scaled_ms(1000ms)}});
        reader = std::thread([this] { read_mirror(); });
    }
    ~MirrorRig() {
        ending = true;
        reader.join();
    }

    // Arms and triggers one series and takes its scan messages from the
    // output (start, image, stop); returns the series number.
    std::int64_t series() {
        const std::int64_t id =
            kel::loads_json(put("/detector/api/1.8.0/command/arm")).at("sequence id").as_int();
        put("/detector/api/1.8.0/command/trigger");
        const auto got = output.take(3, 60s);
        EXPECT_EQ(got.size(), 3u) << "series " << id << "\n" << logs();
        if (got.size() == 3) {
            EXPECT_EQ(got[0].get("type"), Value("detector_scan_start"));
            EXPECT_EQ(got[1].get("type"), Value("detector_scan_collect"));
            EXPECT_EQ(got[2].get("type"), Value("detector_scan_stop"));
        }
        return id;
    }

    // What the mirror consumer took so far: kind and series of each message
    // ("start 4", "end 4"), in order.
    std::vector<std::string> mirrored() const {
        std::lock_guard lock(mutex);
        return taken;
    }
    // Waits until the consumer took `what`; false after a minute.
    bool took(const std::string& what) const {
        for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            const auto m = mirrored();
            if (std::find(m.begin(), m.end(), what) != m.end()) return true;
        }
        return false;
    }

    std::string logs() const { return "--- node out:\n" + node->out() + "\n--- node err:\n" + node->err(); }

    kel_test::TempDir home;
    kel_test::EigerSim sim;
    kel_test::RouterSink output;
    int mirror_port = kel_test::free_port();
    std::unique_ptr<kel_test::ChildProcess> node;
    std::atomic<bool> reading{true};  // the consumer reads; when false it takes nothing

private:
    void read_mirror() {
        zmq::context_t context(1);
        zmq::socket_t mirror(context, zmq::socket_type::pull);
        // A consumer that holds little itself once it stops reading.
        mirror.set(zmq::sockopt::linger, 0);
        mirror.set(zmq::sockopt::rcvhwm, 1);
        mirror.set(zmq::sockopt::rcvbuf, 64 * 1024);
        mirror.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
        zmq::pollitem_t item{mirror.handle(), 0, ZMQ_POLLIN, 0};
        while (!ending) {
            if (!reading) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            zmq::message_t m;
            if (zmq::poll(&item, 1, 10ms) == 0 || !mirror.recv(m, zmq::recv_flags::dontwait)) continue;
            const Value message = kel::eiger::decode_frame(kel::Buffer::copy_of(m.data(), m.size()));
            std::lock_guard lock(mutex);
            taken.push_back(message.at("type").as_text() + " " + std::to_string(message.at("series_id").as_int()));
        }
    }

    std::string put(const std::string& path) {
        kel::eiger::HttpClient http;
        const auto reply = http.put("http://" + sim.address() + path, "");
        if (reply.status >= 400) throw std::runtime_error(path + " answered " + std::to_string(reply.status));
        return reply.body;
    }

    std::atomic<bool> ending{false};
    mutable std::mutex mutex;
    std::vector<std::string> taken;
    std::thread reader;
};

// The series named by the node's ERROR lines and what each line counts.
std::map<std::int64_t, std::vector<long>> missed_per_series(const std::string& err) {
    std::map<std::int64_t, std::vector<long>> out;
    const std::regex line(R"(ERROR .*det1: mirror tcp://\S+ did not get (\d+) messages of series (\d+) \()");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        out[std::stoll((*it)[2])].push_back(std::stol((*it)[1]));
    return out;
}

long sum(const std::map<std::int64_t, std::vector<long>>& per_series) {
    long n = 0;
    for (const auto& [series, counts] : per_series)
        for (long c : counts) n += c;
    return n;
}

}  // namespace

TEST(StuckMirror, TheStreamKeepsItsPaceAndWhatTheMirrorMissedIsCountedPerSeries) {
    MirrorRig rig;
    // A consumer that reads gets start and end.
    const std::int64_t first = rig.series();
    ASSERT_TRUE(rig.took("end " + std::to_string(first))) << rig.logs();
    EXPECT_EQ(rig.mirrored(), (std::vector<std::string>{"start " + std::to_string(first), "end " + std::to_string(first)}));

    // It stops reading: the series go on, each taken whole by the output,
    // until the node has waited once and given the mirror up; then more
    // series, none of which waits for it.
    rig.reading = false;
    std::int64_t last = first;
    for (int i = 0; i < 60 && !rig.node->wait_for_output("ioc send exception", 100ms); ++i) last = rig.series();
    ASSERT_GT(kel_test::occurrences(rig.node->out(), "ioc send exception"), 0u) << rig.logs();
    for (int i = 0; i < kMissedAfterGiveUp; ++i) last = rig.series();
    EXPECT_EQ(kel_test::occurrences(rig.node->out(), "mirror consumer took the message within"), 1u)
        << "one wait, then none\n" << rig.logs();
    EXPECT_GE(kel_test::occurrences(rig.node->out(), "is given up until it takes again"),
              static_cast<std::size_t>(2 * kMissedAfterGiveUp))
        << rig.logs();

    // It reads again: what was queued for it arrives, and once a send finds
    // room again (one INFO line) the series are mirrored whole again.
    rig.reading = true;
    for (int i = 0; i < 20 && !rig.node->wait_for_error("takes again after missing", 100ms); ++i) last = rig.series();
    ASSERT_TRUE(rig.node->wait_for_error("takes again after missing", 1ms)) << rig.logs();
    last = rig.series();
    ASSERT_TRUE(rig.took("end " + std::to_string(last))) << rig.logs();
    const auto mirrored = rig.mirrored();
    ASSERT_GE(mirrored.size(), 2u);
    EXPECT_EQ(mirrored[mirrored.size() - 2], "start " + std::to_string(last));

    // Every mirrored message either reached the consumer or is counted, in
    // one ERROR line per series that missed any.
    const long sent = 2 * (last - first + 1);
    std::map<std::int64_t, std::vector<long>> missed;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         rig.node->wait(20ms)) {
        missed = missed_per_series(rig.node->err());
        if (static_cast<long>(mirrored.size()) + sum(missed) >= sent) break;
    }
    EXPECT_EQ(static_cast<long>(mirrored.size()) + sum(missed), sent) << rig.logs();
    EXPECT_GE(missed.size(), static_cast<std::size_t>(kMissedAfterGiveUp)) << rig.logs();
    for (const auto& [series, counts] : missed) {
        EXPECT_EQ(counts.size(), 1u) << "series " << series << "\n" << rig.logs();
        EXPECT_GT(series, first);
        EXPECT_LT(series, last);
    }
}

namespace {

// The detector messages of one series, in a node class's stream.
struct SeriesMessages {
    Value start, image, end;
};
struct NodeKind {
    const char* name;
    std::function<std::unique_ptr<kel::eiger::SeriesNode>(int mirror_port)> make;
    std::function<SeriesMessages(std::int64_t series)> series;
    // The series' start with a user header.
    std::function<Value(std::int64_t series, Value header)> start_with;
};
void PrintTo(const NodeKind& k, std::ostream* os) { *os << k.name; }

template <typename N> std::unique_ptr<kel::eiger::SeriesNode> node_of(int mirror_port) {
    return std::make_unique<N>("127.0.0.1", kel_test::free_port(), "det1", 1,
                               std::vector<kel::eiger::Address>{{"127.0.0.1", kel_test::free_port()}},
                               std::vector<kel::eiger::Address>{{"127.0.0.1", mirror_port}});
}

const std::vector<NodeKind>& node_kinds() {
    static const std::vector<NodeKind> kinds = {
        {"FrameFeed", node_of<kel::eiger::SensorNode>,
         [](std::int64_t s) {
             return SeriesMessages{Map{{"type", "start"}, {"series_id", s}, {"number_of_images", 1}},
                                   Map{{"type", "image"}, {"series_id", s}},
                                   Map{{"type", "end"}, {"series_id", s}}};
         },
         [](std::int64_t s, Value header) {
             return Value(Map{{"type", "start"}, {"series_id", s}, {"number_of_images", 1}, {"user_data", header}});
         }},
        {"FrameFeedLegacy", node_of<kel::eiger_legacy::SensorNodeV1>,
         [](std::int64_t s) {
             return SeriesMessages{Map{{"htype", "dheader-1.0"}, {"series", s}, {"nimages", 1}},
                                   Map{{"htype", "dimage-1.0"}, {"series", s}, {"frame", 0}},
                                   Map{{"htype", "dseries_end-1.0"}, {"series", s}}};
         },
         [](std::int64_t s, Value header) {
             return Value(
                 Map{{"htype", "dheader-1.0"}, {"series", s}, {"nimages", 1}, {"header_detail", header}});
         }},
    };
    return kinds;
}

class MirrorWithoutConsumer : public testing::TestWithParam<NodeKind> {};

}  // namespace

// No consumer on the mirror: the first send waits the time-out, the rest of
// the series and the next one do not; each series' losses are one ERROR
// line. A consumer that connects takes the next series whole (one INFO line).
TEST_P(MirrorWithoutConsumer, OneWaitThenGivenUpUntilAConsumerTakesAgain) {
    kel_test::ScopedEnv wait{"KEL_EIGER_MIRROR_TIMEOUT_MS", kel_test::scaled_ms(300ms)};
    kel_test::LoggedLines lines("kel.eiger");
    const int mirror_port = kel_test::free_port();
    const auto node = GetParam().make(mirror_port);
    const std::string mirror = "det1: mirror tcp://127.0.0.1:" + std::to_string(mirror_port);
    auto run = [&](std::int64_t s) {
        const SeriesMessages m = GetParam().series(s);
        std::string kind;
        for (const Value& message : {m.start, m.image, m.end}) node->handle_message(message, kind);
    };
    testing::internal::CaptureStdout();
    run(1);
    run(2);
    // A consumer connects; once the mirror has room for it, the next series.
    zmq::context_t context(1);
    zmq::socket_t consumer(context, zmq::socket_type::pull);
    consumer.set(zmq::sockopt::linger, 0);
    consumer.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
    zmq::pollitem_t room{node->worker_ioc->sock.handle(), 0, ZMQ_POLLOUT, 0};
    const bool connected = zmq::poll(&room, 1, 60s) == 1;
    run(3);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(connected);

    EXPECT_EQ(kel_test::occurrences(out, "start ioc send exception no mirror consumer took the message within"), 1u)
        << out;
    EXPECT_EQ(kel_test::occurrences(out, "ioc send exception the mirror consumer took nothing within"), 3u) << out;
    EXPECT_EQ(lines.count(kel::logging::ERROR, mirror + " did not get 2 messages of series 1 (start, end)"), 1u)
        << lines.all();
    EXPECT_EQ(lines.count(kel::logging::ERROR, mirror + " did not get 2 messages of series 2 (start, end)"), 1u)
        << lines.all();
    EXPECT_EQ(lines.count(kel::logging::ERROR, " did not get "), 2u) << lines.all();
    EXPECT_EQ(lines.count(kel::logging::INFO, mirror + " takes again after missing 4 messages"), 1u) << lines.all();

    consumer.set(zmq::sockopt::rcvtimeo, 60000);
    for (const char* kind : {"start", "end"}) {
        zmq::message_t m;
        ASSERT_TRUE(consumer.recv(m)) << kind;
        const Value copy = kel::eiger::decode_frame(kel::Buffer::copy_of(m.data(), m.size()));
        const Value& series = copy.contains("series") ? copy.at("series") : copy.at("series_id");
        EXPECT_EQ(series, Value(3)) << kind;
    }
}

// Both node classes: a start whose copy cannot be encoded (an array inside
// a list of its user header) is counted in the series' ERROR line; the
// consumer gets the end.
class MirrorCopy : public testing::TestWithParam<NodeKind> {};

TEST_P(MirrorCopy, AStartCopyThatCannotBeEncodedIsCountedInTheSeriesLine) {
    kel_test::LoggedLines lines("kel.eiger");
    const int mirror_port = kel_test::free_port();
    const auto node = GetParam().make(mirror_port);
    zmq::context_t context(1);
    zmq::socket_t consumer(context, zmq::socket_type::pull);
    consumer.set(zmq::sockopt::linger, 0);
    consumer.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
    zmq::pollitem_t room{node->worker_ioc->sock.handle(), 0, ZMQ_POLLOUT, 0};
    ASSERT_EQ(zmq::poll(&room, 1, 60s), 1);

    const SeriesMessages m = GetParam().series(5);
    testing::internal::CaptureStdout();
    std::string kind;
    for (const Value& message :
         {GetParam().start_with(5, Map{{"held", kel::List{1, kSmallArray}}}), m.image, m.end})
        node->handle_message(message, kind);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(kel_test::occurrences(out, "start ioc send exception"), 1u) << out;
    const std::string mirror = "det1: mirror tcp://127.0.0.1:" + std::to_string(mirror_port);
    EXPECT_EQ(lines.count(kel::logging::ERROR, mirror + " did not get 1 messages of series 5 (start)"), 1u)
        << lines.all();
    EXPECT_EQ(lines.count(kel::logging::ERROR, " did not get "), 1u) << lines.all();
    consumer.set(zmq::sockopt::rcvtimeo, 60000);
    zmq::message_t end;
    ASSERT_TRUE(consumer.recv(end));
    const Value copy = kel::eiger::decode_frame(kel::Buffer::copy_of(end.data(), end.size()));
    EXPECT_EQ(copy.contains("series") ? copy.at("series") : copy.at("series_id"), Value(5));
}

INSTANTIATE_TEST_SUITE_P(Nodes, MirrorWithoutConsumer, testing::ValuesIn(node_kinds()),
                         [](const testing::TestParamInfo<NodeKind>& i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Nodes, MirrorCopy, testing::ValuesIn(node_kinds()),
                         [](const testing::TestParamInfo<NodeKind>& i) { return std::string(i.param.name); });

namespace {

// A start message whose user header holds an array where the mirror's copy
// keeps it as it is (lists and tagged items are not descended), so the copy
// has no plain encoding.
struct UnencodableCopy {
    const char* name;
    Value held;  // the user header's entry that holds the array
};
void PrintTo(const UnencodableCopy& c, std::ostream* os) { *os << c.name; }

class MirrorCopyNotEncoded : public testing::TestWithParam<UnencodableCopy> {};

}  // namespace

// The output gets the whole series; the mirror gets the end, and the start it
// could not get is counted in the series' ERROR line, not only printed.
TEST_P(MirrorCopyNotEncoded, IsCountedInTheSeriesMirrorError) {
    MirrorRig rig;
    const std::int64_t plain = rig.series();
    ASSERT_TRUE(rig.took("end " + std::to_string(plain))) << rig.logs();

    rig.sim.set_config("stream", "header_appendix",
                       Map{{"filepath_store_dir", (rig.home / "series").string()},
                           {"filepath_store_filename", "scan2"},
                           {"held", GetParam().held}});
    const std::int64_t series = rig.series();
    ASSERT_TRUE(rig.took("end " + std::to_string(series))) << rig.logs();
    const std::string counted = "did not get 1 messages of series " + std::to_string(series) + " (start)";
    ASSERT_TRUE(rig.node->wait_for_error(counted, 60s)) << rig.logs();

    EXPECT_EQ(rig.mirrored(), (std::vector<std::string>{"start " + std::to_string(plain), "end " + std::to_string(plain),
                                                        "end " + std::to_string(series)}));
    EXPECT_EQ(kel_test::occurrences(rig.node->out(), "start ioc send exception"), 1u) << rig.logs();
    const auto missed = missed_per_series(rig.node->err());
    EXPECT_EQ(missed, (std::map<std::int64_t, std::vector<long>>{{series, {1}}})) << rig.logs();
}

INSTANTIATE_TEST_SUITE_P(
    StartMessages, MirrorCopyNotEncoded,
    testing::Values(UnencodableCopy{"ArrayInsideAList", kel::List{1, kSmallArray}},
                    UnencodableCopy{"ArrayInsideAnUnknownTag", kel::Tagged(4711, kSmallArray)}),
    [](const testing::TestParamInfo<UnencodableCopy>& i) { return std::string(i.param.name); });
