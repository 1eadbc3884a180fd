// archiveNode's exit: a burst of a scan's frames whose sends all returned
// while the node was paused, then SIGTERM: what reached the node is stored
// in the scan's file (which closes readable) or counted in one ERROR, and
// what its sender still holds stays with the sender. With a sender that
// never pauses, the node ends within its bound whatever its file holds,
// closes the scan it gives up without reading it back, and tells what it
// could not count. A write that stalls (a filesystem that holds a write for
// seconds) early in the scan costs the exit nothing of what reaches the node
// later; one that stalls in the exit's drain, past the bound, leaves what the
// node did not store counted in the ERROR.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>

#include "file_opens.hpp"
#include "kel/codec.hpp"
#include "kel/fabric.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/time_factor.hpp"
#include "kel_test/write_faults.hpp"
#include "node_rig.hpp"
#include "steady_sender.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

constexpr int kScanId = 7;

Value sweep_message(const char* type) { return Map{{"type", type}, {"scan_id", kScanId}, {"scan_type", "sweep"}}; }

// The counts in the node's ERROR lines at its end of messages it received
// and did not store: read when the bound ran out, or collects with no scan
// open (0 without such lines).
std::uint64_t counted_at_exit(const std::string& err) {
    std::uint64_t counted = 0;
    for (const char* pattern : {"([0-9]+) messages that had reached the node were not stored",
                                "([0-9]+) detector_scan_collect with no scan open were not written \\(the node is ending\\)"}) {
        std::smatch m;
        if (std::regex_search(err, m, std::regex(pattern))) counted += std::stoull(m[1].str());
    }
    return counted;
}

// The rows of the scan's file (none before its first: the datasets are made
// with it; no file without a start).
std::size_t rows_of(const std::string& file) {
    if (!std::filesystem::exists(file)) return 0;
    kel::h5::File f(file, kel::h5::Mode::ReadOnly);
    return kel::h5::exists(f.id(), "/entry/data/position") ? kel::h5::shape_of(f.id(), "/entry/data/position").at(0) : 0;
}

// A small collect i of the road layout.
Value road_collect(int i) {
    Value m = sweep_message("detector_scan_collect");
    m["eiger"] = kel::NdArray::from(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i % 251)), {16});
    m["batch_id"] = i;
    m["position"] = i;
    return m;
}

// A node of the storage road (or of `settings`) under a bound of `bound`,
// whose writes to road.h5 are held by `fault`, started; the scan's start and
// `collects` collects sent and handled (their rows stored).
void start_road_scan(NodeRig& rig, std::chrono::milliseconds bound, const kel_test::WriteFault& fault, int collects,
                     const std::string& settings = "") {
    rig.use_settings(settings.empty() ? road_settings(rig) : settings);
    rig.env = kel_test::write_fault_env(fault);
    rig.env["KEL_EXIT_FLUSH_MS"] = std::to_string(bound.count());
    ASSERT_TRUE(rig.start()) << rig.err();
    rig.send(sweep_message("detector_scan_start"));
    for (int i = 0; i < collects; ++i) rig.send(road_collect(i));
    // Answered after every message before it over the same connection.
    rig.send(Map{{"type", "get_current_filelist"}});
    ASSERT_TRUE(rig.reply(kel_test::scaled(60s) + fault.delay).has_value()) << rig.err();
}

// Pauses the node, sends collects `from` to `to` - 1 and the scan's stop, and
// ends the node by SIGTERM as it goes on; returns its exit status.
std::optional<int> pause_send_and_end(NodeRig& rig, int from, int to, const std::function<void()>& while_paused,
                                      std::chrono::milliseconds longest) {
    rig.node->pause();
    for (int i = from; i < to; ++i) rig.send(road_collect(i));
    rig.send(sweep_message("detector_scan_stop"));
    while_paused();
    ::kill(rig.node->pid(), SIGTERM);
    rig.node->resume();
    return rig.node->wait(longest);
}

}  // namespace

TEST(ArchiveNodeExit, OneSlowWriteEarlyInTheScanCostsTheExitNothingOfWhatArrivesLater) {
    // A write held for most of the bound while the scan is young: the exit
    // reckons the close of the files from what they need now.
    const std::chrono::milliseconds bound = kel_test::scaled(2000ms);
    NodeRig rig;
    kel_test::WriteFault fault;
    fault.path_part = "road.h5";
    fault.nth = 100;
    fault.delay = bound * 8 / 10;
    ASSERT_NO_FATAL_FAILURE(start_road_scan(rig, bound, fault, 200));
    ASSERT_NE(rig.err().find("write_fault_shim: write 100 to"), std::string::npos)
        << "the write was not held before the pause\n" << rig.err();

    const std::optional<int> status = pause_send_and_end(rig, 200, 300, [] {}, bound + kel_test::scaled(30s));
    ASSERT_TRUE(status.has_value()) << rig.err();
    EXPECT_EQ(*status, 0) << rig.err();
    const std::string err = rig.err();
    EXPECT_EQ(rows_of(rig.data() + "/road.h5"), 300u) << err;
    EXPECT_EQ(rig.reply_text(kel_test::scaled(5s)), std::optional<std::string>("detector_scan_stop_ok")) << err;
    EXPECT_EQ(counted_at_exit(err), 0u) << err;
}

TEST(ArchiveNodeExit, WhatAWriteStalledInTheExitKeptFromBeingStoredIsCounted) {
    // The 20th write to the file after the node was paused, amid the exit's
    // drain, is held for part of the bound or past it: every message that
    // reached the node is stored or counted in the ERROR.
    const std::chrono::milliseconds bound = kel_test::scaled(2000ms);
    for (const int tenths : {9, 15}) {
        SCOPED_TRACE("a write held for " + std::to_string(tenths) + " tenths of the bound");
        NodeRig rig;
        kel_test::WriteFault fault;
        fault.path_part = "road.h5";
        fault.arm_file = (rig.home / "arm").string();
        fault.nth = 20;
        fault.delay = bound * tenths / 10;
        ASSERT_NO_FATAL_FAILURE(start_road_scan(rig, bound, fault, 100));

        constexpr int kCollects = 300;  // 100 before the pause, 200 while paused, then the stop
        const std::optional<int> status = pause_send_and_end(
            rig, 100, kCollects, [&] { kel_test::write_file(fault.arm_file, ""); }, bound + fault.delay + kel_test::scaled(30s));
        ASSERT_TRUE(status.has_value()) << rig.err();
        EXPECT_EQ(*status, 0) << rig.err();
        const std::string err = rig.err();
        ASSERT_NE(err.find("write_fault_shim: write 20 to"), std::string::npos) << "no write was held\n" << err;

        const std::size_t rows = rows_of(rig.data() + "/road.h5");
        const std::optional<std::string> answer = rig.reply_text(kel_test::scaled(1s));
        const std::uint64_t counted = counted_at_exit(err);
        const std::size_t stored = rows - 100 + (answer ? 1 : 0);
        EXPECT_EQ(stored + counted, static_cast<std::size_t>(kCollects - 100 + 1))
            << "rows " << rows << ", stop answered " << answer.value_or("no") << ", counted " << counted << "\n" << err;
        if (answer) {  // the held write ended in time for the stop to be handled
            EXPECT_EQ(rows, static_cast<std::size_t>(kCollects)) << err;
            if (*answer != "detector_scan_stop_ok") {
                EXPECT_NE(answer->find("its read back after the close was cut short by its deadline"), std::string::npos)
                    << *answer;
            }
        } else {
            EXPECT_NE(err.find("messages that had reached the node were not stored (scan 7 was open"), std::string::npos)
                << err;
        }
        std::cout << tenths << " tenths: rows " << rows << ", counted " << counted << std::endl;
    }
}

TEST(ArchiveNodeExit, WhatReachedTheNodeBeforeSigtermIsStoredOrCounted) {
    struct Case {
        const char* name;
        int frames;
        std::size_t bytes;  // of each frame
        bool started;       // the scan's start came before the burst
    };
    const std::vector<Case> table = {
        {"400 frames of 512 KiB", 400, 512 * 1024, true},
        {"5000 frames of 8 KiB", 5000, 8 * 1024, true},
        {"5000 frames of 8 KiB with no scan open", 5000, 8 * 1024, false},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        NodeRig rig;
        rig.use_settings(road_settings(rig));
        // A bound the burst fits in, on a loaded machine too.
        rig.env["KEL_EXIT_FLUSH_MS"] = kel_test::scaled_ms(60000ms);
        ASSERT_TRUE(rig.start()) << rig.err();

        // The sender queues the whole burst: every send returns.
        kel::Worker sender(kel::DEALER, "127.0.0.1", rig.port, true, nullptr, std::nullopt,
                           {{ZMQ_SNDHWM, 0}, {ZMQ_LINGER, 0}});
        if (c.started) {
            sender.send_dumps(sweep_message("detector_scan_start"));
            ASSERT_TRUE(rig.node->wait_for_error("archiveNode: scan 7 started", 60s)) << rig.err();
        }
        rig.node->pause();
        for (int i = 0; i < c.frames; ++i) {
            Value m = sweep_message("detector_scan_collect");
            m["eiger"] = kel::NdArray("|u1", {c.bytes}, kel::Buffer::copy_of(std::vector<std::uint8_t>(c.bytes, i % 251).data(), c.bytes));
            m["batch_id"] = i;
            m["position"] = i;
            sender.send_dumps(m);
        }
        ::kill(rig.node->pid(), SIGTERM);
        rig.node->resume();
        ASSERT_EQ(rig.node->wait(kel_test::scaled(120s)), 0) << rig.err();

        const std::string err = rig.err();
        const std::size_t stored = rows_of(rig.data() + "/road.h5");
        const std::uint64_t counted = counted_at_exit(err);
        if (stored > 0) {
            EXPECT_EQ(dataset_shape(rig.data() + "/road.h5", "/entry/data/eiger"),
                      (std::vector<std::size_t>{stored, c.bytes}));
            const auto ids = read_dataset(rig.data() + "/road.h5", "/entry/data/batch_id").as_array().to_vector<std::int64_t>();
            EXPECT_EQ(ids.front(), 0);
            EXPECT_EQ(ids.back(), static_cast<std::int64_t>(stored) - 1) << "the frames in the order sent";
        }

        // What the sender still holds reaches the next node at the port.
        kel::Worker next(kel::ROUTER, "127.0.0.1", rig.port, false);
        std::size_t held = 0;
        const auto deadline = std::chrono::steady_clock::now() + kel_test::scaled(60s);
        while (stored + counted + held < static_cast<std::size_t>(c.frames) && std::chrono::steady_clock::now() < deadline) {
            if (!next.poll_in(100)) continue;
            next.recv_multipart();
            ++held;
        }
        EXPECT_EQ(stored + counted + held, static_cast<std::size_t>(c.frames))
            << "stored " << stored << ", counted " << counted << ", left with the sender " << held << "\n" << err;
        if (c.started) {
            EXPECT_NE(err.find("scan 7 was not stopped (the node is ending)"), std::string::npos) << err;
        } else {
            EXPECT_EQ(counted, static_cast<std::uint64_t>(c.frames)) << "every collect counted, none stored\n" << err;
        }
    }
}

TEST(ArchiveNodeExit, ASenderThatNeverPausesEndsWithinTheBoundAndEveryCollectIsAccountedFor) {
    struct Case {
        const char* name;
        const char* collect_options;  // of the datasets eiger and position
        std::uintmax_t file_bytes;     // SIGTERM once the file holds this much
    };
    const std::vector<Case> table = {
        {"plain datasets", "", 256 * 1024},
        // two datasets per collect: thousands of them, which a read back
        // would take seconds to go through
        {"split parts of one entry each", ", split: true, splitSize: 1", 16 * 1024 * 1024},
    };
    constexpr long kBoundMs = 2000;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        NodeRig rig;
        const std::string settings = replaced_once(
            replaced_once(road_settings(rig), "eiger: {datasetname: /entry/data/eiger}",
                          std::string("eiger: {datasetname: /entry/data/eiger") + c.collect_options + "}"),
            "position: {datasetname: /entry/data/position}",
            std::string("position: {datasetname: /entry/data/position") + c.collect_options + "}");
        rig.use_settings(settings);
        rig.env["KEL_EXIT_FLUSH_MS"] = std::to_string(kBoundMs);
        std::filesystem::create_directories(rig.data());
        FileOpens opens(rig.data());
        ASSERT_TRUE(rig.start()) << rig.err();
        const std::string file = rig.data() + "/road.h5";

        SteadySender sender(rig.port, kScanId);
        const auto give_up = std::chrono::steady_clock::now() + kel_test::scaled(90s);
        std::error_code ec;
        while (std::filesystem::file_size(file, ec) < c.file_bytes || ec) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file does not grow\n" << rig.err();
            ASSERT_FALSE(rig.node->wait(10ms).has_value()) << rig.err();
        }
        ::kill(rig.node->pid(), SIGTERM);
        // The node's end within its bound, and the time its own code takes
        // to close (the HDF5 library, ZeroMQ, a sanitizer's report), while the
        // sender still sends.
        const std::optional<int> status = rig.node->wait(std::chrono::milliseconds(kBoundMs) + kel_test::scaled(3s));
        ASSERT_TRUE(status.has_value()) << "the node had not ended " << kBoundMs << " ms after SIGTERM and a margin\n"
                                        << rig.err();
        EXPECT_EQ(*status, 0) << rig.err();
        const std::int64_t sent = sender.halt();
        const std::string err = rig.err();

        // The scan given up was closed once and never opened again to be read back.
        const std::vector<std::string> events = opens.of("road.h5");
        const auto closed = std::find(events.rbegin(), events.rend(), "close-write");
        ASSERT_NE(closed, events.rend()) << "the file was closed";
        EXPECT_EQ(std::find(events.rbegin(), closed, "open"), closed)
            << "the file of the scan given up was opened again after its close: read back";
        const auto given_up = err.find("scan 7 was not stopped (the node is ending)");
        EXPECT_NE(given_up, std::string::npos) << err;

        // Each collect sent is stored, counted, lost on its way when the node
        // closed, or still held by the sender, in the order sent.
        const auto stored_ids = read_dataset(file, "/entry/data/batch_id").as_array().to_vector<std::int64_t>();
        const auto stored = static_cast<std::int64_t>(stored_ids.size());
        for (std::int64_t i = 0; i < stored; ++i) ASSERT_EQ(stored_ids[static_cast<std::size_t>(i)], i);
        const auto counted = static_cast<std::int64_t>(counted_at_exit(err));
        if (counted > 0) {
            const auto line = err.find("messages that had reached the node were not stored (scan 7 was open: its files "
                                       "hold what came before them); what their senders still hold stays with them, and "
                                       "what was still on its way to the node when it closed is lost and cannot be counted");
            EXPECT_NE(line, std::string::npos) << err;
            EXPECT_LT(given_up, line) << "the scan is given up before what is left is counted\n" << err;
        }
        kel::Worker next(kel::ROUTER, "127.0.0.1", rig.port, false);
        sender.socket().send_dumps(Map{{"type", "marker"}});  // after what the sender still holds
        std::vector<std::int64_t> held;
        while (true) {
            ASSERT_TRUE(next.poll_in(kel_test::scaled(60s).count())) << "held " << held.size();
            const std::vector<kel::Bytes> frames = next.recv_multipart();
            const Value m = kel::decode_copy(frames.back().view());
            if (m.get("type") == Value("marker")) break;
            held.push_back(m.at("batch_id").as_int());
        }
        const std::int64_t first_held = held.empty() ? sent : held.front();
        for (std::size_t k = 0; k < held.size(); ++k) ASSERT_EQ(held[k], first_held + static_cast<std::int64_t>(k));
        EXPECT_EQ(first_held + static_cast<std::int64_t>(held.size()), sent) << "the sender held the last ones sent";
        const std::int64_t lost = first_held - stored - counted;
        EXPECT_GE(lost, 0) << "stored " << stored << ", counted " << counted << ", held from " << first_held;
        std::cout << c.name << ": sent " << sent << ", stored " << stored << ", counted " << counted
                  << ", lost on the way " << lost << ", held by the sender " << held.size() << std::endl;
    }
}

// A SIGTERM that lands inside the node's receive of a scan's stop, or inside
// the stop's reply (either frame): the stop is still stored and answered, and
// the node ends with status 0.
class SignalInCall : public ::testing::TestWithParam<kel_test::SignalInCall> {};

TEST_P(SignalInCall, TheStopIsStoredAndAnsweredAndTheNodeEndsWithStatusZero) {
    constexpr int kFrames = 4;
    NodeRig rig;
    rig.env = kel_test::signal_in_call_env(GetParam());
    ASSERT_TRUE(rig.start()) << rig.err();
    ASSERT_TRUE(rig.open_scan(5, rig.data(), kFrames)) << rig.err();
    rig.send(message("detector_scan_stop", 5));
    EXPECT_EQ(rig.reply_text(60s), "detector_scan_stop_ok") << rig.err();
    EXPECT_EQ(rig.node->wait(60s), 0) << rig.err();
    const std::string err = rig.err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string(GetParam().call)), std::string::npos) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
    EXPECT_EQ(dataset_shape(rig.data() + "/a.h5", "/entry/data/x"), (std::vector<std::size_t>{kFrames}));
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveNode, SignalInCall,
    ::testing::Values(
        // the stop's first frame: after the rig's look, the GUI command, the start and the collects
        kel_test::SignalInCall{"zmq_msg_recv", "recv_routed", "first", 3 + 4},
        kel_test::SignalInCall{"zmq_send", "send_string_back", "more"},
        kel_test::SignalInCall{"zmq_send", nullptr, "last"}),  // the node's first text frame of all
    [](const auto& info) { return kel_test::landing_name(info.param); });

// Every write to the scan's file turns slow (each held for a tenth of a
// second, a disk gone slow) only when SIGTERM comes, while a sender that
// never pauses streams the scan: the node ends within its bound all the
// same, and every collect is stored, counted or still with its sender.
TEST(ArchiveNodeExit, ADiskThatTurnsSlowAtSigtermStillEndsTheNodeWithinItsBound) {
    constexpr long kBoundMs = 2000;
    NodeRig rig;
    rig.use_settings(road_settings(rig));
    kel_test::WriteFault fault;
    fault.path_part = "road.h5";
    fault.arm_file = (rig.home / "arm").string();
    fault.times = 0;
    fault.delay = 100ms;
    rig.env = kel_test::write_fault_env(fault);
    rig.env["KEL_EXIT_FLUSH_MS"] = std::to_string(kBoundMs);
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string file = rig.data() + "/road.h5";

    SteadySender sender(rig.port, kScanId);
    const auto give_up = std::chrono::steady_clock::now() + kel_test::scaled(90s);
    std::error_code ec;
    while (std::filesystem::file_size(file, ec) < 256 * 1024 || ec) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the file does not grow\n" << rig.err();
        ASSERT_FALSE(rig.node->wait(10ms).has_value()) << rig.err();
    }
    kel_test::write_file(fault.arm_file, "");
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(rig.node->pid(), SIGTERM);
    const std::optional<int> status = rig.node->wait(std::chrono::milliseconds(kBoundMs) + kel_test::scaled(3s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    ASSERT_TRUE(status.has_value()) << rig.err();
    EXPECT_EQ(*status, 0) << rig.err();
    const std::int64_t sent = sender.halt();
    const std::string err = rig.err();
    ASSERT_NE(err.find("held for 100 ms"), std::string::npos) << "no write was held\n" << err;
    // The bound, and what the process's own end takes (ZeroMQ, the HDF5
    // library, a sanitizer's report): far less than the tenths of a second a
    // close or a message stored past the bound would take on that disk.
    EXPECT_LT(took, std::chrono::milliseconds(kBoundMs) + kel_test::scaled(150ms)) << err;
    const auto stored = static_cast<std::int64_t>(rows_of(file));
    const auto counted = static_cast<std::int64_t>(counted_at_exit(err));
    EXPECT_LE(stored + counted, sent);
    EXPECT_EQ(read_dataset(file, "/entry/data/batch_id").as_array().to_vector<std::int64_t>().size(),
              static_cast<std::size_t>(stored));
    std::cout << "a disk slow from SIGTERM: the node ended after " << took.count() << " ms (bound " << kBoundMs
              << "), stored " << stored << ", counted " << counted << " of " << sent << " sent" << std::endl;
}

// The node's input has gone quiet when SIGTERM comes, so storing ends at
// once; the open scan's close then stalls (its first write held: the rows of
// a dataset whose values never came, which wait for their type, go in at the
// close), and a sender starts again meanwhile: what reaches the node while
// the close is waited for is read and counted, not lost.
TEST(ArchiveNodeExit, WhatArrivesWhileTheCloseOfTheScanStallsIsCounted) {
    constexpr int kLate = 10;
    const std::chrono::milliseconds bound = kel_test::scaled(4000ms);
    NodeRig rig;
    kel_test::WriteFault fault;
    fault.path_part = "road.h5";
    fault.arm_file = (rig.home / "arm").string();
    fault.delay = bound / 4;
    const std::string settings =
        replaced_once(road_settings(rig), "          position: {datasetname: /entry/data/position}\n",
                      "          position: {datasetname: /entry/data/position}\n"
                      "          held: {datasetname: /entry/data/held, miss: hold, default: -1}\n");
    ASSERT_NO_FATAL_FAILURE(start_road_scan(rig, bound, fault, 20, settings));
    kel_test::write_file(fault.arm_file, "");
    ::kill(rig.node->pid(), SIGTERM);
    ASSERT_TRUE(rig.node->wait_for_error("write_fault_shim: write 1 to", kel_test::scaled(30s))) << rig.err();
    for (int i = 20; i < 20 + kLate; ++i) rig.send(road_collect(i));
    ASSERT_EQ(rig.node->wait(bound + fault.delay + kel_test::scaled(30s)), 0) << rig.err();
    const std::string err = rig.err();
    EXPECT_EQ(rows_of(rig.data() + "/road.h5"), 20u) << err;
    EXPECT_EQ(counted_at_exit(err), static_cast<std::uint64_t>(kLate)) << err;
    EXPECT_NE(err.find("storing ended when the node's input went quiet: " + std::to_string(kLate) +
                       " messages that had reached the node were not stored (scan 7 was open"),
              std::string::npos)
        << err;
}
