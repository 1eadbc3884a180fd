// sensorNode on the storage road: a complete file read far ahead of a slower
// position detector into the acknowledging stop merger (kel_run
// AlignWorkerStopRunAck), whose output feeds archiveNode. Every process
// runs with a short peer wait, so that a wait that gave up on a slow but
// living peer (the merger holding the ahead input, the node dropping its
// tail, the storage node never closing the scan) shows within the run; in
// two rows archiveNode is paused mid-scan for many waits.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <zmq.hpp>

#include "../archivenode/node_rig.hpp"
#include "autoroi_rig.hpp"
#include "kel/codec.hpp"
#include "kel/fabric/align_worker_stop_ack.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/hold_point.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/time_factor.hpp"

using namespace autoroi_test;
using kel::List;
using kel::Map;
using kel_test::ChildProcess;

namespace {

constexpr int kFrames = 3000;
constexpr int kScanId = 5;
constexpr std::chrono::milliseconds kPeerWait{3000};
// The position detector's pace: its side of the scan takes 15 s, five times the peer wait.
constexpr auto kPositionPace = 5ms;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

double position_of(int i) { return 0.25 * i; }

// A motor's position detector: start, one scalar position per pace, stop,
// then the merger's answer, on a thread of its own. With `hold`, it arrives
// there before position `hold_before` and goes on once the test opens it.
class PositionDetector {
public:
    PositionDetector(int port, int count, kel_test::HoldPoint* hold = nullptr, int hold_before = -1)
        : thread_([this, port, count, hold, hold_before] { run(port, count, hold, hold_before); }) {}
    ~PositionDetector() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    PositionDetector(const PositionDetector&) = delete;
    PositionDetector& operator=(const PositionDetector&) = delete;

    // The merger's answer to the stop, or what went wrong; empty while it runs.
    std::string result() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    void run(int port, int count, kel_test::HoldPoint* hold, int hold_before) {
        zmq::context_t context(1);
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        dealer.set(zmq::sockopt::linger, 0);
        dealer.set(zmq::sockopt::sndtimeo, 60000);
        dealer.connect("tcp://" + addr(port));
        auto record = [](const char* type) {
            return kel::Value(Map{{"type", type}, {"scan_id", kScanId}, {"scan_type", "sweep"}});
        };
        auto send = [&](const kel::Value& v) {
            const std::string bytes = kel::encode_string(v);
            return dealer.send(zmq::buffer(bytes), zmq::send_flags::none).has_value();
        };
        if (!send(record("detector_scan_start"))) return finish("the start could not be sent");
        for (int i = 0; i < count; ++i) {
            if (hold && i == hold_before) hold->arrive(quit_);
            if (quit_) return finish("ended before collect " + std::to_string(i));
            kel::Value collect = record("detector_scan_collect");
            collect["position"] = position_of(i);
            if (!send(collect)) return finish("collect " + std::to_string(i) + " could not be sent");
            std::this_thread::sleep_for(kPositionPace);  // the detector's rate, not a wait for anything
        }
        if (!send(record("detector_scan_stop"))) return finish("the stop could not be sent");
        zmq::pollitem_t item{dealer.handle(), 0, ZMQ_POLLIN, 0};
        for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
            if (quit_) return finish("ended before the answer to the stop");
            if (zmq::poll(&item, 1, 100ms) == 0) continue;
            zmq::message_t answer;
            if (!dealer.recv(answer)) continue;
            return finish(kel::decode(kel::Buffer::copy_of(answer.data(), answer.size())).as_text());
        }
        finish("no answer to the stop within 120 s");
    }
    void finish(std::string text) { result_ = std::move(text); }

    std::atomic<bool> quit_{false};
    std::string result_;
    std::thread thread_;
};

// The merger's byte budget: the default, under which the ahead input is read
// at once, or a few frames' worth, past which the ahead input is held and read
// as the steps drain.
// With `pause_storage`, archiveNode is paused (SIGSTOP) a third into the
// scan for many peer waits, then resumed: slow is not dead, the file must
// still be whole.
struct RoadCase {
    std::string name;
    std::map<std::string, std::string> merger_env;
    bool pause_storage = false;
    // the merger's peer wait, before KEL_TEST_TIME_FACTOR: a slower build
    // takes longer to connect the node's reader, which the wait must allow
    std::chrono::milliseconds peer_wait = kPeerWait;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class SensorNodeRoad : public ::testing::TestWithParam<RoadCase> {};

}  // namespace

// 3000 frames of a complete file and 3000 positions at a detector's pace:
// the merger acknowledges the ahead input's stop, the node hands over its
// whole scan, and the storage node writes every row and closes the scan.
TEST_P(SensorNodeRoad, StoresEveryFrameAndPositionBesideASlowerPositionDetector) {
    const std::chrono::milliseconds peer_wait = kel_test::scaled(GetParam().peer_wait);
    kel_test::ScopedEnv peer_wait_env("KEL_PEER_WAIT_MS", std::to_string(peer_wait.count()));

    archive_test::NodeRig archive;
    archive.use_settings(archive_test::road_settings(archive));
    ASSERT_TRUE(archive.start()) << archive.err();
    const std::string folder = archive.data() + "/scan5";
    archive.send(Map{{"type", "gui_scan_start"},
                     {"scan_id", kScanId},
                     {"scan_type", "sweep"},
                     {"filelist_dir_name", List{List{folder, "road.h5"}}},
                     {"metadata_generator", Map{{"proposal_information", Map{{"beamtimeId", "bt-7"}}},
                                                {"sample_information", Map{{"samplename", "mica"}}}}}});
    ASSERT_TRUE(archive.reply().has_value()) << archive.err();

    const int frames_in = kel_test::free_port(), positions_in = kel_test::free_port();
    ChildProcess merger(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "road", "-i", addr(frames_in),
                                                   addr(positions_in), "-o", addr(archive.port), "--log-level",
                                                   "INFO"},
                        GetParam().merger_env);

    Home home;
    const Detector eiger{"eiger", "/entry/data/data", "32x32", "<u2", {32, 32}};
    home.write({eiger});
    ChildProcess writer(kel_test::bin("swmr_writer"),
                        {"-f", home.data_file(eiger) + ":" + eiger.dataset + ":" + eiger.shape + ":" + eiger.dtype,
                         "-c", std::to_string(kFrames), "--create-on-signal"});
    ASSERT_TRUE(writer.wait_for_output("swmr_writer waiting to create", 30s)) << writer.err();

    const int node_port = kel_test::free_port();
    ChildProcess node(kel_test::bin("sensorNode"), {"-i", "127.0.0.1", "-p", std::to_string(node_port), "-n",
                                                    "autoroi", "--log-level", "DEBUG", "-o", addr(frames_in)},
                      home.env());
    ASSERT_TRUE(node.wait_for_output("sensorNode_autoroi ip: 127.0.0.1 port:" + std::to_string(node_port), 30s))
        << node.err();
    kel::Worker requester(kel::DEALER, "127.0.0.1", node_port);
    requester.setsockopt(ZMQ_LINGER, 0);

    // With pause_storage, a third into the scan the positions wait until the
    // storage node is stopped; it stays stopped for many waits, then goes on.
    kel_test::HoldPoint third;
    PositionDetector positions(positions_in, kFrames, GetParam().pause_storage ? &third : nullptr, kFrames / 3);
    requester.send_dumps(Map{{"type", "detector_sweep_start"},
                             {"frame_count", kFrames},
                             {"file_path_list", home.paths({eiger})},
                             {"scan_id", kScanId},
                             {"scan_type", "sweep"}});
    // The file is made once the node has the sweep, as a detector does.
    ASSERT_TRUE(node.wait_for_output("autoroi receive: detector_sweep_start", 60s)) << node.err();
    ::kill(writer.pid(), SIGUSR1);
    if (GetParam().pause_storage) {
        ASSERT_TRUE(third.wait_arrived(120s)) << merger.err();
        archive.node->pause();
        third.open();
        std::this_thread::sleep_for(8 * peer_wait);
        archive.node->resume();
    }
    ASSERT_TRUE(writer.wait_for_output("swmr_writer done", 120s)) << writer.err();

    EXPECT_EQ(positions.result(), kel::kStreamEndAck) << merger.err();
    ASSERT_TRUE(archive.node->wait_for_error("scan 5 stopped", 120s))
        << "--- archiveNode:\n" << archive.err() << "\n--- merger:\n" << merger.err();
    ASSERT_TRUE(node.wait_for_error("swm autoroi after output_ack", 120s)) << node.err().substr(0, 4000);
    const std::string node_log = node.err();
    // The wait for the merger's answer is bounded by the peer wait: behind a
    // paused storage node the answer may come later than that, which the
    // node notes with a WARNING (it took the whole scan: nothing was lost).
    const bool acked = node_log.find("recv finish ack \"stream end ack\"") != std::string::npos;
    const bool unanswered = node_log.find("gave no reply within") != std::string::npos &&
                            node_log.find("nothing was lost") != std::string::npos;
    EXPECT_TRUE(acked || (GetParam().pause_storage && unanswered)) << node_log.substr(0, 4000);
    EXPECT_EQ(node_log.find("no finish ack"), std::string::npos);
    EXPECT_EQ(node_log.find("given up"), std::string::npos);
    kel::Worker other(kel::DEALER, "127.0.0.1", node_port);
    other.setsockopt(ZMQ_LINGER, 0);
    other.send_dumps(Map{{"type", "swmr_scan_stop"}});
    ASSERT_TRUE(requester.poll_in(60000));
    EXPECT_EQ(requester.recv_string(), "kel_forward_stop_ok");

    EXPECT_EQ(archive.err().find("ERROR"), std::string::npos) << archive.err();
    EXPECT_EQ(merger.err().find("ERROR"), std::string::npos) << merger.err();
    EXPECT_EQ(node_log.find("ERROR"), std::string::npos) << node_log.substr(0, 4000);
    if (!GetParam().pause_storage) {
        EXPECT_EQ(merger.err().find("WARNING"), std::string::npos) << merger.err();
    }

    const std::string file = folder + "/road.h5";
    kel::h5::File h5(file, kel::h5::Mode::ReadOnly);
    ASSERT_EQ(kel::h5::shape_of(h5.id(), "/entry/data/eiger"),
              (std::vector<std::size_t>{kFrames, eiger.dims[0], eiger.dims[1]}));
    const kel::NdArray images = kel::h5::read(h5.id(), "/entry/data/eiger").as_array();
    const kel::NdArray batch_ids = kel::h5::read(h5.id(), "/entry/data/batch_id").as_array();
    const kel::NdArray stored = kel::h5::read(h5.id(), "/entry/data/position").as_array();
    ASSERT_EQ(batch_ids.shape(), (std::vector<std::size_t>{kFrames}));
    ASSERT_EQ(stored.shape(), (std::vector<std::size_t>{kFrames}));
    const auto ids = batch_ids.to_vector<std::int64_t>();
    const auto xs = stored.to_vector<double>();
    const std::size_t row = images.nbytes() / kFrames;
    int wrong = 0;
    for (int i = 0; i < kFrames; ++i) {
        const kel::NdArray expected = written({eiger}, 0, static_cast<std::size_t>(i));
        const bool same = expected.nbytes() == row &&
                          std::equal(expected.data(), expected.data() + row, images.data() + i * row) &&
                          ids[static_cast<std::size_t>(i)] == i && xs[static_cast<std::size_t>(i)] == position_of(i);
        if (!same && wrong++ < 5) ADD_FAILURE() << "row " << i << " is not frame and position " << i;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(kel::h5::read(h5.id(), "/entry/stop_scan_id"), kel::Value(kScanId));
}

INSTANTIATE_TEST_SUITE_P(Budgets, SensorNodeRoad,
                         ::testing::Values(RoadCase{"DefaultBudget", {}},
                                           RoadCase{"BudgetOfEightFrames", {{"KEL_MERGER_QUEUE_BYTES", "16384"}}},
                                           RoadCase{"StoragePausedForManyWaits", {}, true, std::chrono::milliseconds(500)},
                                           RoadCase{"StoragePausedBudgetOfEightFrames",
                                                    {{"KEL_MERGER_QUEUE_BYTES", "16384"}},
                                                    true,
                                                    std::chrono::milliseconds(500)}),
                         [](const auto& info) { return info.param.name; });
