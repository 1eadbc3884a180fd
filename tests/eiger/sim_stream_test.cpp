// The detector's stream as eiger_sim sends it, decoded as the Eiger node does.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/decompress.hpp"
#include "kel/eiger/frame_ctl.hpp"
#include "kel/eiger/ioc_copy.hpp"
#include "kel/eiger/stream_decode.hpp"
#include "kel/json.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/tempdir.hpp"

using kel::Map;
using kel::Value;
using kel_test::EigerSim;

namespace {

// A PULL on the simulator's stream port. The 30 s receive timeout makes recv fail instead of
// hanging, and next() turns that into an exception.
struct Stream {
    zmq::context_t context{1};
    zmq::socket_t pull{context, zmq::socket_type::pull};
    explicit Stream(int port) {
        pull.set(zmq::sockopt::linger, 0);
        pull.set(zmq::sockopt::rcvtimeo, 30000);
        pull.connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    kel::Buffer next() {
        zmq::message_t m;
        if (!pull.recv(m)) throw std::runtime_error("no frame from eiger_sim within 30 s");
        // The bytes are copied because the zmq message is freed when next() returns.
        return kel::Buffer::copy_of(m.data(), m.size());
    }
};

// ASSERT_LT inside a void helper returns only from put, so the caller goes on after a refused
// request.
void put(const EigerSim& sim, const std::string& path, const std::string& body = "") {
    kel::eiger::HttpClient http;
    auto reply = http.put("http://" + sim.address() + path, body);
    ASSERT_LT(reply.status, 400) << path;
}

}  // namespace

// Nine runs, one for each compression and dtype pair, each with its own folder and simulator so
// that series numbers start again at 1.
TEST(EigerSimStream, ASeriesDecodesToItsImagesWithTheHeaderAppendixAsUserData) {
    for (const char* compression : {"bslz4", "lz4", "none"}) {
        for (const char* dtype : {"<u2", "<u4", "|u1"}) {
            SCOPED_TRACE(std::string(compression) + " " + dtype);
            kel_test::TempDir dir;
            EigerSim sim((dir / "detector").string());
            sim.set_stream(compression, dtype);
            kel::eiger::eiger_init(sim.address(), "1.8.0", "enabled", "enabled", "cbor", true,
                                   Map{{"filepath_store_dir", "/store"}, {"scan_id", 4}}, "");
            // The PULL connects before arm and trigger, so the start message is among the frames
            // it reads.
            Stream stream(sim.stream_port());
            put(sim, "/detector/api/1.8.0/command/arm");
            put(sim, "/detector/api/1.8.0/command/trigger");

            Value start = kel::eiger::decode_frame(stream.next());
            EXPECT_EQ(start.at("type"), Value("start"));
            // nimages is not set here, and the test expects the simulator's default of three
            // images.
            EXPECT_EQ(start.at("number_of_images"), Value(3));
            EXPECT_EQ(start.at("user_data"), (Value(Map{{"filepath_store_dir", "/store"}, {"scan_id", 4}})));
            EXPECT_TRUE(start.at("arm_date").is_tagged());
            // The mirror copy of the start message has a plain CBOR form.
            Value ioc = kel::eiger::reset_arrays_to_zero(start);
            EXPECT_EQ(ioc.at("countrate_correction_lookup_table"), Value(0));
            EXPECT_NO_THROW(kel::eiger::encode_mirror(ioc));
            // Image i must equal the simulator's image of index i, with the shape taken from the
            // decoded array.
            for (std::int64_t i = 0; i < 3; ++i) {
                Value image = kel::eiger::decode_frame(stream.next());
                const kel::NdArray& a = image.at("data").at("threshold_1").as_array();
                const kel::NdArray expected = EigerSim::image(i, dtype, a.shape()[0], a.shape()[1]);
                EXPECT_EQ(a.dtype(), expected.dtype());
                EXPECT_EQ(a.buffer(), expected.buffer());
            }
            Value end = kel::eiger::decode_frame(stream.next());
            EXPECT_EQ(end.at("type"), Value("end"));
            // This is the first series of a fresh simulator, so its id is 1.
            EXPECT_EQ(end.at("series_id"), Value(1));
        }
    }
}

// Each fault damages only the single image. The start before it decodes, the image fails with the
// error kind of its fault, and the end after it still decodes.
TEST(EigerSimStream, DamagedFramesFailCleanly) {
    struct Case {
        EigerSim::ImageFault fault;
        const char* name;
    };
    for (const Case c : {Case{EigerSim::ImageFault::Malformed, "malformed"}, Case{EigerSim::ImageFault::BombHeader, "bomb"},
                         Case{EigerSim::ImageFault::DamagedLz4, "damaged lz4"}}) {
        SCOPED_TRACE(c.name);
        kel_test::TempDir dir;
        EigerSim sim((dir / "detector").string());
        sim.set_stream("bslz4", "<u2", c.fault);
        // With one image, the stream is exactly start, image, end.
        sim.set_config("detector", "nimages", 1);
        Stream stream(sim.stream_port());
        put(sim, "/detector/api/1.8.0/command/arm");
        put(sim, "/detector/api/1.8.0/command/trigger");
        EXPECT_NO_THROW(kel::eiger::decode_frame(stream.next()));
        if (c.fault == EigerSim::ImageFault::Malformed) {
            EXPECT_THROW(kel::eiger::decode_frame(stream.next()), kel::DecodeError);
        } else {
            EXPECT_THROW(kel::eiger::decode_frame(stream.next()), kel::DecompressError);
        }
        // The stream goes on: the end message decodes.
        EXPECT_EQ(kel::eiger::decode_frame(stream.next()).at("type"), Value("end"));
    }
}
