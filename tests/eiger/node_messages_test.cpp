// The scan messages both Eiger nodes build from detector messages, and what
// they mirror, with the nodes built in-process on loopback ports.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include "kel/eiger/sensor_node.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel/eiger_legacy/sensor_node_v1.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/records.hpp"

using kel::List;
using kel::Map;
using kel::Value;

namespace {

using kel_test::keys_of;

// A node of type N on free loopback ports, with a consumer on its mirror socket.
template <typename N> struct Rig {
    // The consumer connects while the node already sends: give it time.
    kel_test::ScopedEnv patience{"KEL_EIGER_MIRROR_TIMEOUT_MS", "30000"};
    // The port is picked once and kept so that the node's mirror address and the consumer's
    // connect below name the same port; it is declared before `node` because members are built in
    // declaration order and the node's constructor reads it.
    int mirror_port = kel_test::free_port();
    // The node gets a free input port, the name "det1", one output address and one mirror address;
    // the ScopedEnv above is declared first, so the time-out setting is already in place when the
    // node is built.
    N node{"127.0.0.1", kel_test::free_port(), "det1", 1, {{"127.0.0.1", kel_test::free_port()}},
           {{"127.0.0.1", mirror_port}}};
    // The context is declared before the socket, so the socket is destroyed first and the context
    // is never torn down while the socket is still open.
    zmq::context_t context{1};
    zmq::socket_t mirror{context, zmq::socket_type::pull};
    Rig() {
        // With linger 0, closing the consumer at the end of a test does not wait on anything still
        // pending on the socket.
        mirror.set(zmq::sockopt::linger, 0);
        // A blocking receive gives up after 30 s instead of hanging the test; `mirrored` then
        // returns null.
        mirror.set(zmq::sockopt::rcvtimeo, 30000);
        // The options are set before connecting so that they apply to this connection.
        mirror.connect("tcp://127.0.0.1:" + std::to_string(mirror_port));
    }
    // handle_message also fills a kind string through its second argument; these tests ignore it
    // and check only the returned scan message.
    Value handle(Value message) {
        std::string kind;
        return node.handle_message(std::move(message), kind);
    }
    // The next mirrored message (decoded as plain CBOR), or null when none is waiting.
    Value mirrored(bool wait = true) {
        zmq::message_t m;
        if (!mirror.recv(m, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return Value();
        return kel::eiger::decode_frame(kel::Buffer::copy_of(m.data(), m.size()));
    }
};

// An image of series 1 whose data map holds a 2x2 uint16 array, used wherever a test needs any
// image after a start.
Value frame_image() {
    return Map{{"type", "image"}, {"series_id", 1}, {"data", Map{{"threshold_1", kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3, 4}, {2, 2})}}}};
}

}  // namespace

// The start's user_data entries are spread after the "det1" entry. The header's own "type"
// ("user") keeps its place in the key order, but its value is replaced by the node's kind.
TEST(FrameFeedMessages, UserHeaderEntriesFollowTheNameAndTheNodesKindAlwaysWins) {
    Rig<kel::eiger::SensorNode> rig;
    Value start = Map{{"type", "start"},
                      {"series_id", 1},
                      {"number_of_images", 10},
                      {"table", kel::NdArray::from(std::vector<std::uint32_t>{1, 2}, {2})},
                      {"user_data", Map{{"a", 1}, {"type", "user"}}}};
    Value scan = rig.handle(start);
    EXPECT_EQ(keys_of(scan), (std::vector<std::string>{"det1", "a", "type"}));
    EXPECT_EQ(scan.at("type"), Value("detector_scan_start"));
    // The forwarded start carries number_of_images under det1.user_data, but the mirror copy lacks
    // it. The top-level array "table" arrives in the copy as 0.
    EXPECT_EQ(scan.at("det1").at("user_data").at("number_of_images"), Value(10))
        << "the forwarded start shows the count in its user_data";
    const Value ioc = rig.mirrored();
    EXPECT_FALSE(ioc.at("user_data").contains("number_of_images")) << "the mirror copy is made before the count";
    EXPECT_EQ(ioc.at("table"), Value(0));

    // After the start, the node's user header holds "a", "type" and number_of_images 10, so every
    // image and end gets those entries after "det1" and "type".
    for (const char* kind : {"image", "end"}) {
        SCOPED_TRACE(kind);
        Value message = std::string(kind) == "image" ? frame_image() : Value(Map{{"type", "end"}, {"series_id", 1}});
        scan = rig.handle(message);
        EXPECT_EQ(keys_of(scan), (std::vector<std::string>{"det1", "type", "a", "number_of_images"}));
        EXPECT_EQ(scan.at("type"), Value(std::string(kind) == "image" ? "detector_scan_collect" : "detector_scan_stop"))
            << "a header's own type does not replace the kind";
        EXPECT_EQ(scan.at("number_of_images"), Value(10));
    }
    // The series end without a folder in the header is still mirrored (and forwarded by the loop).
    EXPECT_EQ(rig.mirrored().at("type"), Value("end"));
}

TEST(FrameFeedMessages, StartMessagesAndTheHeaderTheyLeave) {
    struct Case {
        const char* what;
        Value user_data;  // null: no user_data entry
        bool count;       // the start carries number_of_images 5
        std::vector<std::string> start_keys, image_keys;
    };
    // The cases differ in one point each. A null or list user_data leaves no header. A map without
    // a count leaves a header without number_of_images. A header key "det1" does not show on the
    // start, but on the following image it replaces the node's entry with "x".
    const std::vector<Case> cases = {
        {"no user_data: no header", Value(), true, {"det1", "type"}, {"det1", "type"}},
        {"a list: no header", List{1, 2}, true, {"det1", "type"}, {"det1", "type"}},
        {"no count: header without it", Map{{"a", 1}}, false, {"det1", "a", "type"}, {"det1", "type", "a"}},
        {"a key named as the node replaces the message", Map{{"det1", "x"}}, true, {"det1", "type"},
         {"det1", "type", "number_of_images"}},
    };
    // Each case gets a fresh rig, so a header left by an earlier case cannot show up in a later
    // one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig<kel::eiger::SensorNode> rig;
        Value start = Map{{"type", "start"}, {"series_id", 2}};
        // number_of_images and user_data are added only when the case asks for them, so that the
        // missing-entry cases really lack the keys.
        if (c.count) start["number_of_images"] = 5;
        if (!c.user_data.is_null()) start["user_data"] = c.user_data;
        EXPECT_EQ(keys_of(rig.handle(start)), c.start_keys);
        const Value image = rig.handle(frame_image());
        EXPECT_EQ(keys_of(image), c.image_keys);
        if (c.user_data.is_map() && c.user_data.contains("det1")) {
            EXPECT_EQ(image.at("det1"), Value("x"));
        }
    }
}

// A message of another kind yields only the "det1" entry. An image before any start still maps to
// a collect. Neither is mirrored. A non-map message throws TypeError, and a map without "type"
// throws KeyError.
TEST(FrameFeedMessages, OtherKindsCarryTheMessageOnlyAndAreNotMirrored) {
    Rig<kel::eiger::SensorNode> rig;
    Value scan = rig.handle(Map{{"type", "status"}, {"x", 1}});
    EXPECT_EQ(keys_of(scan), (std::vector<std::string>{"det1"}));
    EXPECT_EQ(rig.handle(frame_image()).at("type"), Value("detector_scan_collect")) << "an image before any start";
    // The check does not wait here, so an absent copy fails at once instead of after the receive
    // time-out.
    EXPECT_TRUE(rig.mirrored(false).is_null());
    std::string kind;
    EXPECT_THROW(rig.node.handle_message(Value(List{1}), kind), kel::TypeError);
    EXPECT_THROW(rig.node.handle_message(Value(Map{{"x", 1}}), kind), kel::KeyError);
}

// The first three cases show that htype wins over a conflicting type. An unknown or non-text
// htype, a type that is not a kind name, or an empty map all give no scan type.
TEST(FrameFeedLegacyMessages, HtypeDecidesWheneverPresent) {
    struct Case {
        Value message;
        Value type;  // of the scan message; null: none
    };
    const std::vector<Case> cases = {
        {Map{{"htype", "dimage-1.0"}, {"type", "start"}}, "detector_scan_collect"},
        {Map{{"htype", "dheader-1.0"}}, "detector_scan_start"},
        {Map{{"htype", "dseries_end-1.0"}}, "detector_scan_stop"},
        {Map{{"type", "image"}}, "detector_scan_collect"},
        {Map{{"type", "start"}}, "detector_scan_start"},
        {Map{{"type", "end"}}, "detector_scan_stop"},
        {Map{{"htype", "dimage_d-1.0"}, {"type", "start"}}, Value()},
        {Map{{"htype", 3}, {"type", "image"}}, Value()},
        {Map{{"type", "uint16"}}, Value()},
        {Map{}, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kel::repr(c.message));
        Rig<kel::eiger_legacy::SensorNodeV1> rig;
        const Value scan = rig.handle(c.message);
        EXPECT_EQ(scan.get("type"), c.type);
        if (c.type.is_null()) {
            EXPECT_EQ(keys_of(scan), std::vector<std::string>{"det1"});
        }
        // Only start and stop are mirrored. The rig waits for a copy only when one is expected,
        // and otherwise checks without blocking.
        const bool mirrored = c.type == Value("detector_scan_start") || c.type == Value("detector_scan_stop");
        EXPECT_EQ(rig.mirrored(mirrored).is_null(), !mirrored);
    }
}

TEST(FrameFeedLegacyMessages, HeaderSourceCountAndCollectKeys) {
    struct Case {
        const char* what;
        Value start;
        std::vector<std::string> start_keys;
        Value header;  // the node's user header after the start
    };
    const Value table = kel::NdArray::from(std::vector<std::uint32_t>{7}, {1});
    // The cases cover these points. user_data is preferred over header_detail. nimages is
    // preferred over number_of_images. An array count reads as 0 because it is taken from the
    // mirror copy. A null or text entry leaves no header, and no count leaves the header without
    // one.
    const std::vector<Case> cases = {
        {"user_data before header_detail, nimages first",
         Map{{"htype", "dheader-1.0"}, {"user_data", Map{{"a", 1}}}, {"header_detail", Map{{"b", 2}}},
             {"nimages", 10}, {"number_of_images", 3}},
         {"det1", "a", "type"}, Map{{"a", 1}, {"number_of_images", 10}}},
        {"header_detail, count from the mirror copy",
         Map{{"htype", "dheader-1.0"}, {"header_detail", Map{{"b", 2}}}, {"number_of_images", table}},
         {"det1", "b", "type"}, Map{{"b", 2}, {"number_of_images", 0}}},
        {"neither: an empty header, no count", Map{{"htype", "dheader-1.0"}, {"nimages", 4}}, {"det1", "type"}, Map{}},
        {"a null entry: no header", Map{{"type", "start"}, {"user_data", Value()}, {"header_detail", Map{{"b", 2}}}},
         {"det1", "type"}, Value()},
        {"a text: no header", Map{{"type", "start"}, {"header_detail", "basic"}}, {"det1", "type"}, Value()},
        {"no count", Map{{"type", "start"}, {"user_data", Map{{"a", 1}}}}, {"det1", "a", "type"}, Map{{"a", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig<kel::eiger_legacy::SensorNodeV1> rig;
        const Value scan = rig.handle(c.start);
        EXPECT_EQ(keys_of(scan), c.start_keys);
        // user_header() is the header the node keeps for later images and ends; it is null when
        // the start left none.
        EXPECT_EQ(rig.node.user_header(), c.header);
        if (c.header.is_map() && c.header.contains("number_of_images")) {
            // The count is written back into whichever of user_data or header_detail supplied the
            // header, matching the case's source choice.
            const char* source = c.start.contains("user_data") ? "user_data" : "header_detail";
            EXPECT_EQ(scan.at("det1").at(source).at("number_of_images"), c.header.at("number_of_images"))
                << "the forwarded start shows the count where its header came from";
        }
    }
    // frame_number and has_image_data come after the header and win over it.
    Rig<kel::eiger_legacy::SensorNodeV1> rig;
    // The header itself holds frame_number, has_image_data and type, so the next image shows which
    // of its entries the image's own fields replace.
    rig.handle(Map{{"type", "start"}, {"user_data", Map{{"frame_number", "h"}, {"has_image_data", false}, {"type", "u"}}}});
    // frame 4 and a data entry set frame_number to 4 and has_image_data to true, which replace the
    // header's "h" and false.
    Value scan = rig.handle(Map{{"htype", "dimage-1.0"}, {"frame", 4}, {"data", 1}});
    EXPECT_EQ(keys_of(scan), (std::vector<std::string>{"det1", "type", "frame_number", "has_image_data"}));
    EXPECT_EQ(scan.at("type"), Value("detector_scan_collect"));
    EXPECT_EQ(scan.at("frame_number"), Value(4));
    EXPECT_EQ(scan.at("has_image_data"), Value(true));
    // An image without frame or data leaves the header's frame_number and has_image_data
    // unchanged.
    scan = rig.handle(Map{{"htype", "dimage-1.0"}});
    EXPECT_EQ(scan.at("frame_number"), Value("h")) << "without frame and data the header's entries stay";
    EXPECT_EQ(scan.at("has_image_data"), Value(false));
}

TEST(FrameFeedLegacyParse, FramesAndTheirFallback) {
    using kel::eiger_legacy::SensorNodeV1;
    // A frame is a 4-byte big-endian header length, then the JSON header, then the payload; for
    // example a 34-byte header gives the length bytes 0, 0, 0, 34.
    auto framed = [](const std::string& header, const std::string& payload) {
        const auto n = static_cast<std::uint32_t>(header.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} + header + payload;
    };
    // 12 bytes are exactly 6 uint16 values, enough for the 2x3 shape; dropping one byte gives the
    // 11-byte failure case.
    const std::string u16(12, '\x01');
    struct Case {
        const char* what;
        std::string frame;
        Value expected;  // null: the parse fails
    };
    // A -1 in the shape is filled from the payload size: 4 uint8 bytes with shape [-1, 2] become
    // 2x2. An unknown type name reads as "<u4", so 4 bytes with shape 1 make one element. A
    // payload without a shape is dropped, and a data entry stays when there is no payload.
    const std::vector<Case> cases = {
        {"no payload", framed(R"({"shape": [2], "type": "uint16"})", ""), Map{{"shape", List{2}}, {"type", "uint16"}}},
        {"a 2x3 uint16 array", framed(R"({"shape": [2, 3], "type": "uint16"})", u16),
         Map{{"shape", List{2, 3}}, {"type", "uint16"},
             {"data", kel::NdArray("<u2", {2, 3}, kel::Buffer::copy_of(u16))}}},
        {"-1 in the shape", framed(R"({"shape": [-1, 2], "type": "uint8"})", "abcd"),
         Map{{"shape", List{-1, 2}}, {"type", "uint8"}, {"data", kel::NdArray("|u1", {2, 2}, kel::Buffer::copy_of("abcd"))}}},
        {"a kind name reads as uint32", framed(R"({"type": "image", "shape": 1, "data": 5})", "abcd"),
         Map{{"type", "image"}, {"shape", 1}, {"data", kel::NdArray("<u4", {1}, kel::Buffer::copy_of("abcd"))}}},
        {"a data entry stays without payload", framed(R"({"data": 5, "shape": 1, "type": "int8"})", ""),
         Map{{"data", 5}, {"shape", 1}, {"type", "int8"}}},
        {"payload without shape dropped", framed(R"({"type": "uint8"})", "ab"), Map{{"type", "uint8"}}},
        {"11 bytes for 6 uint16", framed(R"({"shape": [2, 3], "type": "uint16"})", u16.substr(1)), Value()},
        {"shape does not fit", framed(R"({"shape": [4], "type": "uint16"})", u16), Value()},
        {"type a list", framed(R"({"shape": [1], "type": ["uint8"]})", "a"), Value()},
        {"plain JSON through the fallback", R"({"htype": "dseries_end-1.0", "series": 5})",
         Map{{"htype", "dseries_end-1.0"}, {"series", 5}}},
        {"four blanks make the rest the header", R"(    {"a": 1})", Map{{"a", 1}}},
        {"too short, JSON", "{}", Map{}},
        {"too short, not JSON", "{", Value()},
        {"a list header fails, the fallback cannot read the frame", framed("[1, 2]", ""), Value()},
        {"not UTF-8", framed("{\"a\": \"\xff\"}", ""), Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const kel::Buffer frame = kel::Buffer::copy_of(c.frame);
        // A null expectation only requires that parsing throws; the exception type is not checked.
        if (c.expected.is_null()) {
            EXPECT_ANY_THROW(SensorNodeV1::parse_legacy_message(frame));
            continue;
        }
        Value got;
        ASSERT_NO_THROW(got = SensorNodeV1::parse_legacy_message(frame));
        EXPECT_EQ(got, c.expected);
        // The parsed array must point inside the frame's own bytes, showing that the payload is
        // viewed rather than copied.
        if (got.contains("data") && got.at("data").is_array()) {
            const auto* at = got.at("data").as_array().data();
            EXPECT_TRUE(at >= frame.data() && at < frame.data() + frame.size()) << "the array views the frame";
        }
    }
    // A parse failure also prints a line to stdout; the exact text is checked for an input too
    // short to hold the length prefix.
    testing::internal::CaptureStdout();
    EXPECT_THROW(SensorNodeV1::parse_legacy_message(kel::Buffer::copy_of("{")), std::exception);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error parsing legacy message: Message too short\n");
}

TEST(FrameFeedLegacyParse, ElementTypeNames) {
    using kel::eiger_legacy::SensorNodeV1;
    // Ten lowercase names map to their dtype strings. Any other value reads as "<u4", whether an
    // upper-case name, a kind name, a dtype string, an integer or null.
    const std::vector<std::pair<Value, std::string>> cases = {
        {"uint8", "|u1"},   {"uint16", "<u2"},  {"uint32", "<u4"},  {"uint64", "<u8"}, {"int8", "|i1"},
        {"int16", "<i2"},   {"int32", "<i4"},   {"int64", "<i8"},   {"float32", "<f4"}, {"float64", "<f8"},
        {"UINT16", "<u4"},  {"image", "<u4"},   {"<u2", "<u4"},     {7, "<u4"},         {Value(), "<u4"},
    };
    for (const auto& [name, dtype] : cases) EXPECT_EQ(SensorNodeV1::_get_array_dtype(name), dtype) << kel::repr(name);
    // A list is the one shown input that throws; it raises TypeError instead of falling back to
    // "<u4".
    EXPECT_THROW(SensorNodeV1::_get_array_dtype(List{}), kel::TypeError);
}
