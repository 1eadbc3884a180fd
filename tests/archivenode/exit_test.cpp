// archiveNode's exit: a burst of a scan's frames whose sends all returned
// while the node was paused, then SIGTERM: what reached the node is stored
// in the scan's file (which closes readable) or counted in one ERROR, and
// what its sender still holds stays with the sender.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "kel/fabric.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/time_factor.hpp"
#include "node_rig.hpp"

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
    for (const char* pattern : {"ran out: ([0-9]+) messages that had reached the node were not stored",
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

}  // namespace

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
