// The storage road: a detector and a position detector into the
// acknowledging stop merger (kel_run AlignWorkerStopRunAck), whose output
// feeds archiveNode. The storage node is paused with SIGSTOP mid-scan for
// several peer waits (a slow disk, a file system hiccup), then resumed: the
// merger holds the scan for it, and the file is whole, every row in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <zmq.hpp>

#include "../archivenode/node_rig.hpp"
#include "kel/codec.hpp"
#include "kel/fabric/align_worker_stop_ack.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/hold_point.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/time_factor.hpp"

using kel::List;
using kel::Map;
using kel_test::ChildProcess;

namespace {

using namespace std::chrono_literals;

constexpr int kRows = 400;
constexpr int kScanId = 5;
constexpr std::size_t kSide = 256;  // frames of 256 x 256 uint16: 128 KiB each

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

kel::NdArray frame_of(int i) {
    std::vector<std::uint16_t> pixels(kSide * kSide, static_cast<std::uint16_t>(i));
    return kel::NdArray::from(pixels, {kSide, kSide});
}

// One input of the merger on a thread of its own: start, `rows` collects made
// by `fill`, one per `pace`, stop, then the merger's answer to the stop. With
// `hold`, it arrives there before collect `hold_before` and goes on once the
// test opens it.
class Input {
public:
    // The thread starts inside the constructor, and `run` touches `quit_` and `result_` right
    // away. Members are built in declaration order, so `thread_` must stay declared last, after
    // the two fields it uses.
    Input(int port, std::function<void(kel::Value&, int)> fill, std::chrono::milliseconds pace,
          kel_test::HoldPoint* hold = nullptr, int hold_before = -1)
        : thread_([this, port, fill = std::move(fill), pace, hold, hold_before] {
              run(port, fill, pace, hold, hold_before);
          }) {}
    // Setting `quit_` first lets a thread still sending collects or polling for the answer end
    // early, so the join cannot hang when a test assertion fails before `result` is called.
    ~Input() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // This blocks until `run` has finished. `result_` is read only after the join, so the thread
    // never writes it while it is being read.
    std::string result() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    void run(int port, const std::function<void(kel::Value&, int)>& fill, std::chrono::milliseconds pace,
             kel_test::HoldPoint* hold, int hold_before) {
        // The DEALER connects to the merger's input. Linger 0 drops unsent messages on close, so
        // tearing down a failed test does not wait on a peer that is gone.
        kel::Worker dealer(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
        auto record = [](const char* type) {
            return kel::Value(Map{{"type", type}, {"scan_id", kScanId}, {"scan_type", "sweep"}});
        };
        dealer.send_dumps(record("detector_scan_start"));
        for (int i = 0; i < kRows && !quit_; ++i) {
            // With the default `hold_before` of -1 no index matches, so an input without a hold
            // never stops here.
            if (hold && i == hold_before) hold->arrive(quit_);
            kel::Value collect = record("detector_scan_collect");
            fill(collect, i);
            dealer.send_dumps(collect);
            std::this_thread::sleep_for(pace);  // the detector's rate, not a wait for anything
        }
        dealer.send_dumps(record("detector_scan_stop"));
        // This polls in 100 ms steps for up to 180 s. Each step checks `quit_` again, so the
        // destructor can end the wait.
        for (auto deadline = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < deadline;) {
            if (quit_) return;
            if (!dealer.poll_in(100)) continue;
            // The merger's answer to the stop is a text value. The tests compare it with
            // `kel::kStreamEndAck`.
            result_ = dealer.recv_loads().as_text();
            return;
        }
        result_ = "no answer to the stop within 180 s";
    }

    std::atomic<bool> quit_{false};
    std::string result_;
    std::thread thread_;
};

}  // namespace

TEST(StorageRoad, AStorageNodePausedForSeveralWaitsMidScanGetsTheWholeScan) {
    archive_test::NodeRig archive;
    // The archive node has to be running with its settings before the scan start is sent to it.
    archive.use_settings(archive_test::road_settings(archive));
    ASSERT_TRUE(archive.start()) << archive.err();
    const std::string folder = archive.data() + "/scan5";
    // `filelist_dir_name` is a list of [folder, file name] pairs. This scan writes the single file
    // scan5/road.h5 under the node's data folder.
    archive.send(Map{{"type", "gui_scan_start"},
                     {"scan_id", kScanId},
                     {"scan_type", "sweep"},
                     {"filelist_dir_name", List{List{folder, "road.h5"}}}});
    // Waiting for the node's reply means the scan is open at the archive before the merger sends
    // it anything.
    ASSERT_TRUE(archive.reply().has_value()) << archive.err();

    const int frames_in = kel_test::free_port(), positions_in = kel_test::free_port();
    // The merger takes two inputs, frames first and then positions, and sends its output to the
    // archive node's port. The peer wait is 300 ms scaled, and the 3000 ms pause below is scaled
    // by the same factor, so the storage node stays stopped for about ten peer waits.
    ChildProcess merger(kel_test::bin("kel_run"),
                        {"AlignWorkerStopRunAck", "-n", "road", "-i", addr(frames_in), addr(positions_in), "-o",
                         addr(archive.port), "--log-level", "INFO"},
                        {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(300ms)}});
    // Both input ports must be listening before the Input threads connect and send their scan
    // start.
    ASSERT_TRUE(kel_test::wait_listening(frames_in, 60s) && kel_test::wait_listening(positions_in, 60s))
        << merger.err();

    // Frames go out with no pause, as fast as the socket takes them. Row i's frame is filled with
    // the value i, and its batch_id is i.
    Input frames(frames_in, [](kel::Value& r, int i) {
        r["eiger"] = frame_of(i);
        r["batch_id"] = i;
    }, 0ms);
    // A quarter into the scan the positions wait until the storage node is
    // stopped; it stays stopped for ten waits, then goes on.
    kel_test::HoldPoint mid_scan;
    // Positions go out one per 5 ms and stop before collect 100, a quarter of 400. Because frames
    // run ahead, the merger is left holding unmatched frames while the storage node is paused.
    Input positions(positions_in, [](kel::Value& r, int i) { r["position"] = 0.25 * i; }, 5ms, &mid_scan, kRows / 4);
    // The storage node is paused only once the positions have reached the hold point, so the pause
    // falls mid-scan.
    ASSERT_TRUE(mid_scan.wait_arrived(120s)) << merger.err();
    archive.node->pause();
    // The hold is opened after the pause, so positions 100 to 399 flow to the merger while its
    // output peer is stopped.
    mid_scan.open();
    std::this_thread::sleep_for(kel_test::scaled(3000ms));
    archive.node->resume();

    // Each input gets its acknowledgement only after the merger has handled its stop.
    EXPECT_EQ(frames.result(), kel::kStreamEndAck) << merger.err();
    EXPECT_EQ(positions.result(), kel::kStreamEndAck) << merger.err();
    // The archive node logs "scan 5 stopped" once it has closed the scan. The file is read only
    // after that line appears.
    ASSERT_TRUE(archive.node->wait_for_error("scan 5 stopped", 180s))
        << "--- archiveNode:\n" << archive.err() << "\n--- merger:\n" << merger.err();
    // A merger that stopped waiting for its stopped peer would log "given up", and a scan held
    // through the pause must not show it.
    EXPECT_EQ(merger.err().find("given up"), std::string::npos) << merger.err();
    EXPECT_EQ(merger.err().find("ERROR"), std::string::npos) << merger.err();
    EXPECT_EQ(archive.err().find("ERROR"), std::string::npos) << archive.err();

    kel::h5::File h5(folder + "/road.h5", kel::h5::Mode::ReadOnly);
    ASSERT_EQ(kel::h5::shape_of(h5.id(), "/entry/data/eiger"), (std::vector<std::size_t>{kRows, kSide, kSide}));
    const kel::NdArray images = kel::h5::read(h5.id(), "/entry/data/eiger").as_array();
    const auto ids = kel::h5::read(h5.id(), "/entry/data/batch_id").as_array().to_vector<std::int64_t>();
    const auto xs = kel::h5::read(h5.id(), "/entry/data/position").as_array().to_vector<double>();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRows));
    ASSERT_EQ(xs.size(), static_cast<std::size_t>(kRows));
    const auto* pixels = reinterpret_cast<const std::uint16_t*>(images.data());
    int wrong = 0;
    for (int i = 0; i < kRows; ++i) {
        // Checking the first and last pixel of each frame tests both ends of every row. For row 3
        // these are pixels 196608 and 262143. A product like 0.25 * i is exact in a double, so
        // comparing with == is exact too.
        const bool same = ids[static_cast<std::size_t>(i)] == i && xs[static_cast<std::size_t>(i)] == 0.25 * i &&
                          pixels[static_cast<std::size_t>(i) * kSide * kSide] == i &&
                          pixels[(static_cast<std::size_t>(i) + 1) * kSide * kSide - 1] == i;
        // `wrong` counts every bad row, but only the first five are reported.
        if (!same && wrong++ < 5) ADD_FAILURE() << "row " << i << " is not frame and position " << i;
    }
    EXPECT_EQ(wrong, 0);
    // `stop_scan_id` equal to the scan id shows the archive received the scan's stop.
    EXPECT_EQ(kel::h5::read(h5.id(), "/entry/stop_scan_id"), kel::Value(kScanId));
}

TEST(StorageRoad, UnevenScansAreEachClosedAndTheNextEvenScanIsStoredWhole) {
    archive_test::NodeRig archive;
    archive.use_settings(archive_test::road_settings(archive));
    ASSERT_TRUE(archive.start()) << archive.err();
    const int frames_in = kel_test::free_port(), positions_in = kel_test::free_port();
    // No peer wait is set here, so the merger runs with its default.
    ChildProcess merger(kel_test::bin("kel_run"),
                        {"AlignWorkerStopRunAck", "-n", "road", "-i", addr(frames_in), addr(positions_in), "-o",
                         addr(archive.port), "--log-level", "INFO"});
    ASSERT_TRUE(kel_test::wait_listening(frames_in, 60s) && kel_test::wait_listening(positions_in, 60s))
        << merger.err();
    // The test itself plays both detectors on one thread, through two DEALERs kept for all seven
    // scans.
    kel::Worker frames(kel::DEALER, "127.0.0.1", frames_in, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
    kel::Worker positions(kel::DEALER, "127.0.0.1", positions_in, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});

    // scans 1 to 6: one detector misses triggers, in turn the image and the position detector;
    // scan 7: both send every row
    struct Scan {
        int id, images, positions;
    };
    // Each entry is {id, images sent, positions sent}. Scans 1 to 6 differ by one to three rows.
    const std::vector<Scan> scans = {{1, 12, 10}, {2, 10, 12}, {3, 11, 10}, {4, 10, 11}, {5, 12, 9}, {6, 9, 12},
                                     {7, 12, 12}};
    for (const Scan& scan : scans) {
        SCOPED_TRACE(scan.id);
        archive.send(Map{{"type", "gui_scan_start"},
                         {"scan_id", scan.id},
                         {"scan_type", "sweep"},
                         {"filelist_dir_name", List{List{archive.data() + "/scan" + std::to_string(scan.id), "road.h5"}}}});
        ASSERT_TRUE(archive.reply().has_value()) << archive.err();
        auto record = [&](const char* type) {
            return kel::Value(Map{{"type", type}, {"scan_id", scan.id}, {"scan_type", "sweep"}});
        };
        frames.send_dumps(record("detector_scan_start"));
        positions.send_dumps(record("detector_scan_start"));
        // The loop runs to the larger count, and each detector sends only its own rows. Scan 5 has
        // 12 images and 9 positions, so rows 9 to 11 carry images only.
        for (int i = 0; i < std::max(scan.images, scan.positions); ++i) {
            kel::Value image = record("detector_scan_collect"), position = record("detector_scan_collect");
            image["eiger"] = kel::NdArray::from(std::vector<std::uint16_t>(64, static_cast<std::uint16_t>(i)), {8, 8});
            image["batch_id"] = i;
            position["position"] = 0.25 * i;
            if (i < scan.images) frames.send_dumps(image);
            if (i < scan.positions) positions.send_dumps(position);
        }
        frames.send_dumps(record("detector_scan_stop"));
        positions.send_dumps(record("detector_scan_stop"));
        // Even an uneven scan must be acknowledged to both senders. Without that the next scan
        // start would find the merger still in the old scan.
        for (kel::Worker* sender : {&frames, &positions}) {
            ASSERT_TRUE(sender->poll_in(60000)) << merger.err();
            EXPECT_EQ(sender->recv_loads(), kel::Value(kel::kStreamEndAck));
        }
        // The next scan starts only after the archive has closed this one.
        ASSERT_TRUE(archive.node->wait_for_error("archiveNode: scan " + std::to_string(scan.id) + " stopped", 60s))
            << "--- archiveNode:\n" << archive.err() << "\n--- merger:\n" << merger.err();
    }

    // Only scan 7, the even scan, is read back, to show the uneven scans before it left no rows
    // behind.
    const std::string path = archive.data() + "/scan7/road.h5";
    const auto ids = archive_test::read_dataset(path, "/entry/data/batch_id").as_array().to_vector<std::int64_t>();
    const auto xs = archive_test::read_dataset(path, "/entry/data/position").as_array().to_vector<double>();
    const kel::NdArray images = archive_test::read_dataset(path, "/entry/data/eiger").as_array();
    ASSERT_EQ(ids.size(), 12u);
    ASSERT_EQ(xs.size(), 12u);
    ASSERT_EQ(images.shape(), (std::vector<std::size_t>{12, 8, 8}));
    const auto* pixels = reinterpret_cast<const std::uint16_t*>(images.data());
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(ids[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(xs[i], 0.25 * static_cast<double>(i));
        // Each 8 x 8 frame holds 64 pixels, so frame i spans pixels i*64 to i*64+63.
        EXPECT_EQ(pixels[i * 64], i);
        EXPECT_EQ(pixels[i * 64 + 63], i);
    }
    EXPECT_EQ(archive_test::read_dataset(path, "/entry/scan_id"), kel::Value(7));
    EXPECT_EQ(archive_test::read_dataset(path, "/entry/stop_scan_id"), kel::Value(7));
    // every uneven scan was ended at the merger, each with its WARNING
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        const std::string err = merger.err();
        // The search steps one character past each match, so every occurrence is counted.
        for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n;
    };
    // The last scan's warning is awaited first, since the merger's log may lag behind the
    // archive's, and the counts below would come up short without it.
    ASSERT_TRUE(merger.wait_for_error("road: scan 6 cannot align any more", 60s)) << merger.err();
    // Six uneven scans give six warnings of each kind, one per scan.
    EXPECT_EQ(count("cannot align any more"), 6u) << merger.err();
    EXPECT_EQ(count("the inputs sent different numbers of messages"), 6u) << merger.err();
    EXPECT_EQ(merger.err().find("ERROR"), std::string::npos) << merger.err();
    EXPECT_EQ(archive.err().find("ERROR"), std::string::npos) << archive.err();
    // The archive must not report any scan as left unstopped.
    EXPECT_EQ(archive.err().find("was not stopped"), std::string::npos) << archive.err();
}
