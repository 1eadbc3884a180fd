// crest_finder run from its command line: a producer pushes raw-frame scans,
// a ROUTER sink receives what the node sends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kel/json.hpp"
#include "kel/value.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"

namespace {

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

// A 2x3 image of uint16 little-endian values base, base+1, ...
std::string image_2x3(int base) {
    // Each value is appended as its two in-memory bytes, so base 10 gives the values 10 to 15 in
    // 12 bytes, six per row.
    std::string bytes;
    for (int i = 0; i < 6; ++i) {
        std::uint16_t v = static_cast<std::uint16_t>(base + i);
        bytes.append(reinterpret_cast<const char*>(&v), 2);
    }
    return bytes;
}

// This meta matches image_2x3: 2*3 values of 2 bytes each, 12 bytes in all.
Value meta_2x3() { return Map{{"shape", List{2, 3}}, {"dtype", "<u2"}}; }

// Each Node starts its own crest_finder child on a fresh port, with its own sink and producer.
struct Node {
    // sink and port get their values from their member initializers before this body reads them.
    // Extra arguments go after the defaults, and the producer connects only once the node has
    // printed its listening line.
    explicit Node(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port), "-o",
                                      "127.0.0.1:" + std::to_string(sink.port()), "--log-level", "INFO"};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<kel_test::ChildProcess>(kel_test::bin("crest_finder"), args);
        EXPECT_TRUE(process->wait_for_output("Listening on", 20s)) << process->err();
        producer = std::make_unique<kel_test::Pusher>(port, false);
    }
    // One image: meta, raw bytes, empty frame.
    void image(const Value& meta, const std::string& bytes) {
        producer->send_json(meta);
        producer->send(bytes);
        producer->send("");
    }
    // The caller's start frame sets frame_count. Image i carries values starting at 10*i, so each
    // image can be told apart by its bytes.
    void scan(const Value& start, int images) {
        producer->send_json(start);
        for (int i = 0; i < images; ++i) image(meta_2x3(), image_2x3(10 * i));
    }

    kel_test::RouterSink sink;
    int port = kel_test::free_port();
    std::unique_ptr<kel_test::ChildProcess> process;
    std::unique_ptr<kel_test::Pusher> producer;
};

// Keys are kept in the record's own order, so tests that compare against a list also check key
// order.
std::vector<std::string> keys(const Value& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.as_map()) out.push_back(k);
    return out;
}

// Three images give five records: the start unchanged, then three collects that hold the start's
// keys followed by shape and dtype from the meta, index and peak, and finally a stop equal to the
// start with only its type changed.
TEST(CrestFinder, ScanBecomesStartCollectsAndStop) {
    Node node;
    Value start = Map{{"type", "detector_scan_start"}, {"scan_id", 7}, {"scan_type", "sweep"}, {"frame_count", 3},
                      {"sample", "Fe"}};
    node.scan(start, 3);
    auto got = node.sink.take(5);
    ASSERT_EQ(got.size(), 5u) << node.process->err();
    EXPECT_EQ(got[0], start);
    for (int i = 0; i < 3; ++i) {
        const Value& c = got[1 + i];
        EXPECT_EQ(keys(c), (std::vector<std::string>{"type", "scan_id", "scan_type", "frame_count", "sample", "shape",
                                                     "dtype", "index", "peak"}));
        EXPECT_EQ(c.at("type"), Value("detector_scan_collect"));
        EXPECT_EQ(c.at("index"), Value(i));
        EXPECT_EQ(c.at("shape"), Value(List{2, 3}));
        EXPECT_EQ(c.at("dtype"), Value("<u2"));
        EXPECT_EQ(c.at("sample"), Value("Fe"));
        const kel::NdArray& peak = c.at("peak").as_array();
        EXPECT_EQ(peak.shape(), (std::vector<std::size_t>{2, 3}));
        EXPECT_EQ(peak.buffer().view(), image_2x3(10 * i));
        EXPECT_EQ(peak.int_at(3), 10 * i + 3);  // second row starts after the first 6 bytes
    }
    // The stop copies the start and rewrites type; no image key reaches it.
    Value stop = start;
    stop["type"] = "detector_scan_stop";
    EXPECT_EQ(got[4], stop);
    EXPECT_FALSE(got[4].contains("index"));
}

// A missing, zero or negative frame_count ends the scan at once. The start is followed by its
// stop, and the next start is read as a new scan, not as an image meta.
TEST(CrestFinder, StartWithoutImagesIsFollowedByItsStopAndTheNextFrameIsAStart) {
    for (Value count : {Value(), Value(0), Value(-2)}) {
        SCOPED_TRACE(kel::repr(count));
        Node node;
        Value start = Map{{"type", "detector_scan_start"}, {"scan_id", 1}};
        if (!count.is_null()) start["frame_count"] = count;
        node.scan(start, 0);
        node.scan(Map{{"type", "detector_scan_start"}, {"scan_id", 2}, {"frame_count", 1}}, 1);
        auto got = node.sink.take(5);
        ASSERT_EQ(got.size(), 5u) << node.process->err();
        EXPECT_EQ(got[0], start);
        EXPECT_EQ(got[1].at("type"), Value("detector_scan_stop"));
        EXPECT_EQ(got[1].at("scan_id"), Value(1));
        EXPECT_EQ(got[2].at("scan_id"), Value(2));
        EXPECT_EQ(got[3].at("type"), Value("detector_scan_collect"));
        EXPECT_EQ(got[4].at("type"), Value("detector_scan_stop"));
    }
}

// Start keys named like image keys keep their place in the collect but take the image's values.
// type comes last, and other meta keys such as gain stay out. The stop still carries the start's
// own values.
TEST(CrestFinder, ImageKeysWinOverTheStartAndMetaKeysStayOut) {
    Node node;
    Value start = Map{{"index", 99}, {"shape", "start shape"}, {"dtype", "start dtype"}, {"peak", 0},
                      {"frame_count", 1}, {"scan_id", 3}};
    node.producer->send_json(start);
    node.image(Map{{"shape", List{2, 3}}, {"dtype", "<u2"}, {"type", "meta"}, {"gain", 5}}, image_2x3(0));
    auto got = node.sink.take(3);
    ASSERT_EQ(got.size(), 3u) << node.process->err();
    EXPECT_EQ(got[0], start);  // a start without type goes on without type
    const Value& c = got[1];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"index", "shape", "dtype", "peak", "frame_count", "scan_id", "type"}));
    EXPECT_EQ(c.at("index"), Value(0));
    EXPECT_EQ(c.at("shape"), Value(List{2, 3}));
    EXPECT_TRUE(c.at("peak").is_array());
    EXPECT_EQ(c.at("type"), Value("detector_scan_collect"));
    EXPECT_FALSE(c.contains("gain"));
    EXPECT_EQ(got[2].at("index"), Value(99));
    EXPECT_EQ(got[2].at("shape"), Value("start shape"));
    EXPECT_EQ(got[2].at("type"), Value("detector_scan_stop"));
}

TEST(CrestFinder, FramingCountsFramesNotMessages) {
    Node node;
    // A whole scan of two images as one multipart message, then a scan frame by frame.
    node.producer->send_json(Map{{"scan_id", 1}, {"frame_count", 2}}, true);
    for (int i = 0; i < 2; ++i) {
        node.producer->send_json(meta_2x3(), true);
        node.producer->send(image_2x3(i), true);
        // The third frame of each image is taken as its end even though it is not empty. The first
        // image's last frame keeps the message open, so both images arrive in one multipart
        // message.
        node.producer->send("not empty", i == 0);
    }
    node.scan(Map{{"scan_id", 2}, {"frame_count", 1}}, 1);
    auto got = node.sink.take(7);
    ASSERT_EQ(got.size(), 7u) << node.process->err();
    std::vector<Value> ids, types;
    for (const Value& r : got) ids.push_back(r.at("scan_id"));
    // Scan 1 gives a start, two collects and a stop; scan 2 gives a start, one collect and a stop.
    EXPECT_EQ(ids, (std::vector<Value>{1, 1, 1, 1, 2, 2, 2}));
    EXPECT_EQ(got[2].at("peak").as_array().buffer().view(), image_2x3(1));
    EXPECT_EQ(got[4], Value(Map{{"scan_id", 2}, {"frame_count", 1}}));  // second scan's keys only
}

TEST(CrestFinder, ImageBytesKeepTheirByteOrder) {
    Node node;
    node.producer->send_json(Map{{"frame_count", 1}});
    std::string big("\x01\x02\x03\x04", 4);
    node.image(Map{{"shape", List{2}}, {"dtype", ">u2"}}, big);
    auto got = node.sink.take(2);
    ASSERT_EQ(got.size(), 2u) << node.process->err();
    const kel::NdArray& peak = got[1].at("peak").as_array();
    EXPECT_EQ(peak.dtype(), ">u2");
    EXPECT_EQ(peak.buffer().view(), big);
    // ">u2" reads the bytes 01 02 big-endian as 0x0102; the bytes themselves are forwarded without
    // swapping.
    EXPECT_EQ(peak.int_at(0), 0x0102);
}

// Each bad start is dropped with an ERROR naming the node, here cf_bad_start from -n. The bad
// starts are: not JSON, a JSON array, bytes that are not valid text, and a frame_count that is a
// string, a float or a boolean. The scan sent after it runs whole.
TEST(CrestFinder, UnusableStartFrameIsLoggedAndDropped) {
    for (std::string bad : {std::string("not json"), std::string("[1, 2]"), std::string("\xff\xfe"),
                            std::string(R"({"frame_count": "3"})"), std::string(R"({"frame_count": 2.0})"),
                            std::string(R"({"frame_count": true})")}) {
        SCOPED_TRACE(bad);
        Node node({"-n", "cf_bad_start"});
        node.producer->send(bad);
        node.scan(Map{{"scan_id", 5}, {"frame_count", 1}}, 1);
        auto got = node.sink.take(3);
        ASSERT_EQ(got.size(), 3u) << node.process->err();
        EXPECT_EQ(got[0], Value(Map{{"scan_id", 5}, {"frame_count", 1}}));
        EXPECT_EQ(got[2].at("type"), Value("detector_scan_stop"));
        EXPECT_NE(node.process->err().find("ERROR"), std::string::npos);
        EXPECT_NE(node.process->err().find("cf_bad_start: start frame dropped"), std::string::npos)
            << node.process->err();
    }
}

TEST(CrestFinder, UnusableImageIsDroppedAndTheScanGoesOn) {
    struct Case {
        const char* what;
        std::string meta;
        std::string bytes;
    };
    std::vector<Case> cases{
        {"meta not JSON", "{shape", image_2x3(0)},
        {"meta not an object", "[2, 3]", image_2x3(0)},
        {"meta without shape", R"({"dtype": "<u2"})", image_2x3(0)},
        {"meta without dtype", R"({"shape": [2, 3]})", image_2x3(0)},
        {"unknown dtype", R"({"shape": [2, 3], "dtype": "<x2"})", image_2x3(0)},
        {"image one byte short", R"({"shape": [2, 3], "dtype": "<u2"})", image_2x3(0).substr(1)},
        {"negative length", R"({"shape": [-2, 3], "dtype": "<u2"})", image_2x3(0)},
        {"shape product overflows", R"({"shape": [4611686018427387904, 8], "dtype": "<u2"})", image_2x3(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Node node;
        // Scan 4 expects three images. The bad one in the middle is dropped but still uses index
        // 1, so the last image keeps index 2 and the scan still stops after it.
        node.producer->send_json(Map{{"scan_id", 4}, {"frame_count", 3}});
        node.image(meta_2x3(), image_2x3(0));
        node.producer->send(c.meta);
        node.producer->send(c.bytes);
        node.producer->send("");
        node.image(meta_2x3(), image_2x3(20));
        // An empty scan 5 supplies the last two records, a start and a stop, which shows the node
        // still reads the frames in order.
        node.scan(Map{{"scan_id", 5}, {"frame_count", 0}}, 0);
        auto got = node.sink.take(6);
        ASSERT_EQ(got.size(), 6u) << node.process->err();
        EXPECT_EQ(got[1].at("index"), Value(0));
        EXPECT_EQ(got[2].at("index"), Value(2));
        EXPECT_EQ(got[2].at("peak").as_array().buffer().view(), image_2x3(20));
        EXPECT_EQ(got[3].at("type"), Value("detector_scan_stop"));
        EXPECT_EQ(got[4].at("scan_id"), Value(5));
        EXPECT_NE(node.process->err().find("crest_finder: image 1 of scan dropped"), std::string::npos)
            << node.process->err();
    }
}

struct ProducerEnd {
    const char* name;
    int parts_of_last_image;  // frames of image 4 sent before the producer goes: 0 meta only, 1 meta and raw data
    bool whole_image;         // the producer goes after a whole image instead
};

void PrintTo(const ProducerEnd& p, std::ostream* os) { *os << p.name; }

class CrestFinderNewProducer : public testing::TestWithParam<ProducerEnd> {};

// Scan 1 loses its producer after image 3 and possibly part of image 4, and a new producer on the
// same port then sends all of scan 2. The node must close scan 1 with a stop built from its
// start's keys, drop the partial image, and log exactly one ERROR.
TEST_P(CrestFinderNewProducer, TheNextScanArrivesWholeAndTheCutScanStopsWithItsOwnImages) {
    const ProducerEnd& p = GetParam();
    Node node;
    node.producer->send_json(Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"frame_count", 10}});
    for (int i = 0; i < 3; ++i) node.image(meta_2x3(), image_2x3(i));
    // Image 3 and what the producer sends of image 4 as one message: once
    // image 3 is forwarded the node has those frames too, before any other
    // producer's.
    node.producer->send_json(meta_2x3(), true);
    node.producer->send(image_2x3(3), true);
    // With a whole image the empty frame ends the message. Otherwise the message stays open and
    // image 4's meta closes it, or its raw data does when parts_of_last_image is 1.
    node.producer->send("", !p.whole_image);
    if (!p.whole_image) {
        node.producer->send_json(meta_2x3(), p.parts_of_last_image > 0);
        if (p.parts_of_last_image > 0) node.producer->send(image_2x3(4));
    }
    // The start and collects 0 to 3 must be out before the producer goes, so all four images of
    // scan 1 are known to be forwarded.
    const auto first = node.sink.take(5);
    ASSERT_EQ(first.size(), 5u) << node.process->err();
    EXPECT_EQ(first[4].at("index"), Value(3));
    // Destroying the pusher closes its connection; the next pusher connects to the same node port.
    node.producer.reset();  // the producer is gone

    kel_test::Pusher second(node.port, false);
    second.send_json(Map{{"type", "detector_scan_start"}, {"scan_id", 2}, {"frame_count", 10}});
    for (int i = 0; i < 10; ++i) {
        second.send_json(meta_2x3());
        second.send(image_2x3(100 + i));
        second.send("");
    }
    const auto got = node.sink.take(13);
    ASSERT_EQ(got.size(), 13u) << node.process->err();
    EXPECT_EQ(got[0], Value(Map{{"type", "detector_scan_stop"}, {"scan_id", 1}, {"frame_count", 10}}))
        << "the cut scan stops with its own four images";
    EXPECT_EQ(got[1].at("type"), Value("detector_scan_start"));
    for (int i = 0; i < 10; ++i) {
        const Value& c = got[2 + i];
        EXPECT_EQ(c.at("scan_id"), Value(2));
        EXPECT_EQ(c.at("index"), Value(i));
        EXPECT_EQ(c.at("peak").as_array().buffer().view(), image_2x3(100 + i));
    }
    EXPECT_EQ(got[12].at("type"), Value("detector_scan_stop"));
    EXPECT_EQ(got[12].at("scan_id"), Value(2));
    // Nothing follows scan 2's stop, so the partial image 4 never becomes a collect.
    EXPECT_FALSE(node.sink.next(0ms).has_value());
    const std::string err = node.process->err();
    EXPECT_EQ(kel_test::occurrences(err, "ERROR"), 1u) << err;
    EXPECT_EQ(kel_test::occurrences(err, "crest_finder: scan 1 cut short: a start frame came where image 4 of 10 expected"), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(
    GoneMidScan, CrestFinderNewProducer,
    testing::Values(ProducerEnd{"AfterMetaAndRawData", 1, false}, ProducerEnd{"AfterMeta", 0, false},
                    ProducerEnd{"AfterWholeImage", 0, true}),
    [](const testing::TestParamInfo<ProducerEnd>& i) { return std::string(i.param.name); });

// A meta frame arriving where raw data or the empty frame was due drops image 1. That meta opens
// the next image, which arrives whole as index 2, and a single message names scan 4 and image 1.
TEST(CrestFinder, AMetaFrameWhereAnotherFrameBelongsDropsOnlyThatImage) {
    for (const bool missing_raw : {true, false}) {
        SCOPED_TRACE(missing_raw ? "no raw data" : "no empty frame");
        Node node;
        node.producer->send_json(Map{{"scan_id", 4}, {"frame_count", 3}});
        node.image(meta_2x3(), image_2x3(0));
        node.producer->send_json(meta_2x3());
        if (!missing_raw) node.producer->send(image_2x3(10));
        node.image(meta_2x3(), image_2x3(20));
        auto got = node.sink.take(4);
        ASSERT_EQ(got.size(), 4u) << node.process->err();
        EXPECT_EQ(got[1].at("index"), Value(0));
        EXPECT_EQ(got[2].at("index"), Value(2));
        EXPECT_EQ(got[2].at("peak").as_array().buffer().view(), image_2x3(20));
        EXPECT_EQ(got[3].at("type"), Value("detector_scan_stop"));
        EXPECT_EQ(kel_test::occurrences(node.process->err(), "crest_finder: image 1 of scan 4 dropped"), 1u)
            << node.process->err();
    }
}

TEST(CrestFinder, CommandLine) {
    kel_test::RouterSink sink;
    std::string out = "127.0.0.1:" + std::to_string(sink.port());
    // Each of these command lines must end with exit status 2 and nothing on stdout: no arguments,
    // an output without a port, an output with a trailing third part, and a non-numeric port.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-o", "127.0.0.1"}, {"-o", out + ":['sweep']"},
                                          {"-o", out, "-p", "x"}}) {
        kel_test::ChildProcess node(kel_test::bin("crest_finder"), args);
        EXPECT_EQ(node.wait(20s), 2) << node.err();
        EXPECT_EQ(node.out(), "");
    }
    int port = kel_test::free_port();
    kel_test::ChildProcess node(kel_test::bin("crest_finder"),
                                {"-n", "cf1", "-p", std::to_string(port), "-b", "9", "-o", out, "127.0.0.1:1"});
    ASSERT_TRUE(node.wait_for_output("Listening on tcp://127.0.0.1:" + std::to_string(port) + "...", 20s));
    EXPECT_EQ(node.out().substr(0, node.out().find('\n')),
              "name: cf1 ip: 127.0.0.1 port:" + std::to_string(port) + " outputs: [[\"127.0.0.1\", " +
                  std::to_string(sink.port()) + "], [\"127.0.0.1\", 1]]");
    kel_test::Pusher producer(port, false);
    producer.send_json(Map{{"frame_count", 0}});
    auto got = sink.take(2);
    // A scan with frame_count 0 gives a start and a stop, both received by the sink at the first
    // output.
    EXPECT_EQ(got.size(), 2u);  // the first output gets the scan
}

}  // namespace
