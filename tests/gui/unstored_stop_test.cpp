// The GUI's storage (PanelNode_fx and ladder in panel_host) started anew in
// the middle of a scan: the rest of the scan and its stop find no scan open.
// Such a stop, and any stop of a scan it did not store, is answered with a
// failure that names the scan; the repeat of a stored scan's stop keeps that
// stop's answer, on every storage node (archiveNode too) and whatever GUI
// command the node keeps. A stop that names another scan than the open one
// is such a stop too: it names both, and the open scan stays open.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/ports.hpp"

using namespace gui_test;

namespace {

Value rec(const std::string& json) { return kel::loads_json(json); }

Value scan_message(const char* type, int scan) { return Map{{"type", type}, {"scan_id", scan}}; }

// A node running in panel_host, kept by the returned object.
std::function<std::shared_ptr<void>(const Home&)> in_host(const char* lib, std::vector<std::string> args) {
    return [lib, args](const Home& home) -> std::shared_ptr<void> { return std::make_shared<Host>(home, library(lib), args); };
}
// Returns once the host has handled the `sent` messages its peer sent.
void host_handled(const std::shared_ptr<void>& node, Peer&, std::size_t sent) {
    static_cast<Host*>(node.get())->wait_results(sent);
}
// Returns once archiveNode has handled what its peer sent: a request is answered after what came before it.
void archive_handled(const std::shared_ptr<void>&, Peer& peer, std::size_t) {
    peer.send(Map{{"type", "get_current_filelist"}});
    ASSERT_TRUE(peer.reply());
}
// A collect of `scan` carrying data1 = [k, k + 1].
Value data1(int scan, int k) {
    Value m = scan_message("detector_scan_collect", scan);
    m["data1"] = List{k, k + 1};
    return m;
}

// A storing node started in `home`, kept running by `node`, and a peer at
// its port that counts what it sent.
struct Running {
    Running(const std::function<std::shared_ptr<void>(const Home&)>& start, const std::function<int(const Home&)>& port,
            const Home& home)
        : node(start(home)), peer(port(home)) {}
    void send(const Value& m) {
        peer.send(m);
        ++sent;
    }
    std::shared_ptr<void> node;
    Peer peer;
    std::size_t sent = 0;
};

// Settings of every storing node: archiveNode at `storage_port` (holding
// `hold_port`), one file s.h5 in `home`'s data folder, `rows` rows a scan.
std::string storing_settings(const Home& home, int storage_port, int hold_port, int rows) {
    const std::string n = std::to_string(rows);
    return "storage:\n  enable: true\n  ip: 127.0.0.1\n  port: " + std::to_string(storage_port) +
           "\n  holdIp: 127.0.0.1\n  holdPort: " + std::to_string(hold_port) +
           "\n  files:\n    file1:\n      filename: s.h5\n      directorypath: " + home.path("data") +
           "\n      time_suffix: false\n"
           "      fly:\n        start: {}\n        collect:\n          data1: {datasetname: /entry/data/data1}\n"
           "        stop: {}\n"
           "        key2dataset:\n          data1: {datasetname: /entry/data/data1, shape: [" + n + ", 2], dtype: '<u4'}\n"
           "      ladder:\n        key2dataset:\n          i0: {datasetname: /entry/data/i0, shape: [" + n +
           "], dtype: float64}\n"
           "computerCenter:\n  enable: false\n";
}

// One storing node under test: how it is hosted and what its messages and replies look like.
struct Storing {
    const char* name;
    const char* library;
    std::vector<std::string> host_args;
    std::string settings;                // after the gui and detector sections
    bool takes_gui_start;                // each scan needs its gui_scan_start first
    std::function<int(const Home&)> port;
    std::function<Value(int scan, int k)> collect;
    std::function<Value(const std::string& reply)> reply_value;  // the reply as compared
    Value ok;
    std::function<Value(const std::string& why)> failure;
};

}  // namespace

TEST(UnstoredStops, AStopOfAScanTheGuiStorageDidNotStoreIsAFailureNamingIt) {
    const auto data = [](const Home& home) { return home.path("data"); };
    const std::vector<Storing> table = {
        {"PanelNode_fx", "PanelNode_fx", {}, "", true, [](const Home& h) { return h.gui_port; },
         [](int scan, int k) {
             Value m = scan_message("detector_scan_collect", scan);
             m["data1"] = List{k, k + 1};
             return m;
         },
         [](const std::string& r) { return Value(r); }, Value("detector_scan_stop_ok"),
         [](const std::string& why) { return Value("detector_scan_stop_error: " + why); }},
        {"ladder", "ladder", {"--handler", "ladder"}, "", false, [](const Home& h) { return h.detector_port; },
         [](int scan, int k) {
             Value m = scan_message("detector_scan_collect", scan);
             m["i0"] = k;
             return m;
         },
         [](const std::string& r) { return kel::loads_json(r); }, Value(Map{{"stop", "ok"}}),
         [](const std::string& why) { return Value(Map{{"stop", "error"}, {"error", why}}); }},
    };
    for (const Storing& s : table) {
        SCOPED_TRACE(s.name);
        Home home;
        home.write("storage:\n  enable: true\n  files:\n    file1:\n      filename: s.h5\n      directorypath: " +
                       data(home) + "\n      time_suffix: false\n"
                       "      fly:\n        key2dataset:\n          data1: {datasetname: /entry/data/data1, shape: [3, 2], dtype: '<u4'}\n"
                       "      ladder:\n        key2dataset:\n          i0: {datasetname: /entry/data/i0, shape: [3], dtype: float64}\n"
                       "computerCenter:\n  enable: false\n",
                   5);
        Peer peer(s.port(home));
        std::size_t handled = 0;  // results the current host printed
        std::optional<Host> host;
        // Sends `m`; checks the reply against `expected` when given. The host
        // has handled it when this returns.
        auto step = [&](const Value& m, std::optional<Value> expected) {
            peer.send(m);
            host->wait_results(++handled);
            if (!expected) return;
            const std::optional<std::string> reply = peer.reply();
            ASSERT_TRUE(reply) << kel::repr(m) << "\n" << host->proc.out();
            EXPECT_EQ(s.reply_value(*reply), *expected) << kel::repr(m) << "\n" << host->proc.out();
        };
        auto gui_start = [&] {
            if (s.takes_gui_start)
                step(rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly"})"), Value("gui_scan_start_ok"));
        };

        host.emplace(home, library(s.library), s.host_args);
        gui_start();
        step(scan_message("detector_scan_start", 3), std::nullopt);
        step(s.collect(3, 0), std::nullopt);
        // Started anew mid-scan (a GUI that starts again sends its command first).
        host.reset();
        host.emplace(home, library(s.library), s.host_args);
        handled = 0;
        gui_start();
        step(s.collect(3, 1), std::nullopt);
        step(s.collect(3, 2), std::nullopt);
        step(scan_message("detector_scan_stop", 3),
             s.failure("scan 3 was not stored: no scan was open for it (2 detector_scan_collect were not stored for "
                       "want of an open scan)"));

        // A stored scan, its repeated stop, a stop of a scan never started, a late collect.
        gui_start();
        step(scan_message("detector_scan_start", 4), std::nullopt);
        step(s.collect(4, 0), std::nullopt);
        step(scan_message("detector_scan_stop", 4), s.ok);
        step(scan_message("detector_scan_stop", 4), s.ok);
        step(scan_message("detector_scan_stop", 9), s.failure("scan 9 was not stored: no scan was open for it"));
        step(scan_message("detector_scan_stop", 4), s.ok);
        step(s.collect(4, 1), std::nullopt);
        const Value late = s.failure(
            "scan 4 was not stored: no scan was open for it (1 detector_scan_collect was not stored for want of an "
            "open scan)");
        step(scan_message("detector_scan_stop", 4), late);
        step(scan_message("detector_scan_stop", 4), late);
        EXPECT_FALSE(peer.reply(std::chrono::milliseconds(0))) << "one reply per stop";
    }
}

// A repeat of a stop is answered as the first stop was, whatever the node's
// kept GUI command holds: the one that came before the scan (archiveNode
// writes its scan_id 11 over the start of scan 3) or the next scan's. The
// first stop answered ok, or failed (the scan's file removed under the node).
TEST(UnstoredStops, ARepeatedStopIsAnsweredAsItsFirstWhateverTheKeptGuiCommandHolds) {
    struct Node {
        const char* name;
        // Starts the node in `home` (settings written); the object keeps it running.
        std::function<std::shared_ptr<void>(const Home&)> start;
        std::function<int(const Home&)> port;
        std::function<std::optional<Value>(int scan)> gui_command;  // none: the node takes no GUI command
        std::function<Value(int scan, int k)> collect;
        // Returns once the node has handled the `sent` messages its peer sent.
        std::function<void(const std::shared_ptr<void>& node, Peer& peer, std::size_t sent)> handled;
        std::string ok;  // the reply frame to a stop of a stored scan
    };
    const int storage_port = kel_test::free_port(), hold_port = kel_test::free_port();
    const std::vector<Node> table = {
        {"archiveNode",
         [](const Home& home) -> std::shared_ptr<void> {
             return std::make_shared<kel_test::ChildProcess>(kel_test::bin("archiveNode"),
                                                             std::vector<std::string>{"--log-level", "INFO"}, home.env());
         },
         [&](const Home&) { return storage_port; },
         [](int scan) -> std::optional<Value> {
             return Value(Map{{"type", "gui_scan_start"}, {"scan_id", scan}, {"scan_type", "fly"}});
         },
         data1, archive_handled, "detector_scan_stop_ok"},
        {"PanelNode_fx", in_host("PanelNode_fx", {}), [](const Home& h) { return h.gui_port; },
         [](int scan) -> std::optional<Value> {
             return Value(Map{{"type", "gui_scan_start"}, {"scan_id", scan}, {"frame_count", 3}, {"scan_type", "fly"}});
         },
         data1, host_handled, "detector_scan_stop_ok"},
        {"ladder", in_host("ladder", {"--handler", "ladder"}), [](const Home& h) { return h.detector_port; },
         [](int) -> std::optional<Value> { return std::nullopt; },
         [](int scan, int k) {
             Value m = scan_message("detector_scan_collect", scan);
             m["i0"] = k;
             return m;
         },
         host_handled, R"({"stop": "ok"})"},
    };
    for (const Node& n : table) {
        for (const bool removed : {false, true}) {
            SCOPED_TRACE(std::string(n.name) + (removed ? ", the scan's file removed" : ", the scan stored"));
            Home home;
            const std::string data = home.path("data");
            home.write(storing_settings(home, storage_port, hold_port, 3), 5);
            Running running(n.start, n.port, home);
            const std::shared_ptr<void>& node = running.node;
            Peer& peer = running.peer;
            const std::size_t& sent = running.sent;
            auto send = [&](const Value& m) { running.send(m); };
            auto command = [&](int scan) {
                if (const std::optional<Value> c = n.gui_command(scan)) {
                    send(*c);
                    ASSERT_TRUE(peer.reply()) << "the GUI command is answered";
                }
            };
            ASSERT_NO_FATAL_FAILURE(command(11));
            send(scan_message("detector_scan_start", 3));
            send(n.collect(3, 0));
            if (removed) {
                ASSERT_NO_FATAL_FAILURE(n.handled(node, peer, sent));
                for (const auto& f : std::filesystem::recursive_directory_iterator(data))
                    if (f.is_regular_file()) std::filesystem::remove(f.path());
            }
            send(n.collect(3, 1));
            send(scan_message("detector_scan_stop", 3));
            const std::optional<std::string> first = peer.reply();
            ASSERT_TRUE(first);
            if (removed) {
                EXPECT_NE(first->find("the file was removed during the scan"), std::string::npos) << *first;
            } else {
                EXPECT_EQ(*first, n.ok);
            }
            send(scan_message("detector_scan_stop", 3));
            EXPECT_EQ(peer.reply(), first) << "the repeat after the scan's own command";
            ASSERT_NO_FATAL_FAILURE(command(12));  // the next scan's command
            send(scan_message("detector_scan_stop", 3));
            EXPECT_EQ(peer.reply(), first) << "the repeat after the next scan's command";
            EXPECT_FALSE(peer.reply(std::chrono::milliseconds(0))) << "one reply per stop";
        }
    }
}

// Scan 10 is open; a stop naming scan 11 comes amid its collects (a sender
// that mixed up its scans, a stop that overtook the next scan's start). It
// is answered with a failure naming both scans, closes nothing, and scan 10
// stays open: its later collects are stored, and its own stop closes it
// with every row and is answered ok; the stop naming 11 is still not ok
// once no scan is open. A stop naming the scan as its GUI command did (the
// id archiveNode's kept command writes over the start) is the open scan's too.
TEST(UnstoredStops, AStopNamingAnotherScanThanTheOpenOneFailsNamingBothAndTheOpenScanGoesOn) {
    constexpr int kBefore = 5, kAfter = 3;
    struct Node {
        const char* name;
        std::function<std::shared_ptr<void>(const Home&)> start;
        std::function<int(const Home&)> port;
        std::optional<Value> gui_command;  // sent before the scan's start, and answered
        Value own_stop_id;                 // what the open scan's own stop names
        std::string open_scan;             // the open scan as the failure names it
        std::function<Value(int k)> collect;
        std::function<void(const std::shared_ptr<void>& node, Peer& peer, std::size_t sent)> handled;
        std::string ok;                                          // the reply to a stop of a stored scan
        std::function<std::string(const std::string& why)> failure;  // the reply to a failed stop
        const char* file;
        const char* dataset;
    };
    const int storage_port = kel_test::free_port(), hold_port = kel_test::free_port();
    const auto archive_node = [](const Home& home) -> std::shared_ptr<void> {
        return std::make_shared<kel_test::ChildProcess>(kel_test::bin("archiveNode"), std::vector<std::string>{}, home.env());
    };
    const auto data = [](int k) { return data1(10, k); };
    const auto text_failure = [](const std::string& why) { return "detector_scan_stop_error: " + why; };
    const std::vector<Node> table = {
        {"archiveNode", archive_node, [&](const Home&) { return storage_port; }, std::nullopt, Value(10), "scan 10",
         data, archive_handled, "detector_scan_stop_ok", text_failure, "data/s.h5", "/entry/data/data1"},
        {"archiveNode, its kept GUI command naming scan 12", archive_node, [&](const Home&) { return storage_port; },
         Value(Map{{"type", "gui_scan_start"}, {"scan_id", 12}, {"scan_type", "fly"}}), Value(12),
         "scan 10 (also named scan 12)", data, archive_handled, "detector_scan_stop_ok", text_failure, "data/s.h5",
         "/entry/data/data1"},
        {"PanelNode_fx", in_host("PanelNode_fx", {}), [](const Home& h) { return h.gui_port; },
         Value(Map{{"type", "gui_scan_start"}, {"frame_count", kBefore + kAfter}, {"scan_type", "fly"}}), Value(10),
         "scan 10", data, host_handled, "detector_scan_stop_ok", text_failure, "data/s.h5", "/entry/data/data1"},
        {"PanelNode_fx, its gui_scan_start naming scan 12", in_host("PanelNode_fx", {}),
         [](const Home& h) { return h.gui_port; },
         Value(Map{{"type", "gui_scan_start"}, {"scan_id", 12}, {"frame_count", kBefore + kAfter}, {"scan_type", "fly"}}),
         Value(12), "scan 10 (also named scan 12)", data, host_handled, "detector_scan_stop_ok", text_failure,
         "data/s.h5", "/entry/data/data1"},
        {"ladder", in_host("ladder", {"--handler", "ladder"}), [](const Home& h) { return h.detector_port; },
         std::nullopt, Value(10), "scan 10",
         [](int k) {
             Value m = scan_message("detector_scan_collect", 10);
             m["i0"] = k;
             return m;
         },
         host_handled, R"({"stop": "ok"})",
         [](const std::string& why) { return kel::dumps_json(Value(Map{{"stop", "error"}, {"error", why}})); },
         "data/s.h5", "/entry/data/i0"},
    };
    for (const Node& n : table) {
        SCOPED_TRACE(n.name);
        Home home;
        home.write(storing_settings(home, storage_port, hold_port, kBefore + kAfter), kBefore + kAfter);
        Running r(n.start, n.port, home);
        auto stop = [&](const Value& id) {
            Value m = Map{{"type", "detector_scan_stop"}};
            if (!id.is_null()) m["scan_id"] = id;
            r.send(m);
            const std::optional<std::string> reply = r.peer.reply();
            return reply ? *reply : std::string("(no reply)");
        };
        if (n.gui_command) {
            r.send(*n.gui_command);
            ASSERT_TRUE(r.peer.reply()) << "the GUI command is answered";
        }
        Value start = scan_message("detector_scan_start", 10);
        start["scan_type"] = "fly";
        r.send(start);
        for (int k = 0; k < kBefore; ++k) r.send(n.collect(k));
        const std::string another = "scan 11 was not stored: " + n.open_scan +
                                    " is open, not scan 11 (scan 10 stays open: its records go on being stored, and "
                                    "its own stop closes it)";
        EXPECT_EQ(stop(Value(11)), n.failure(another)) << "a stop naming another scan";
        for (int k = kBefore; k < kBefore + kAfter; ++k) r.send(n.collect(k));
        ASSERT_NO_FATAL_FAILURE(n.handled(r.node, r.peer, r.sent));
        EXPECT_EQ(stop(n.own_stop_id), n.ok) << "the open scan's own stop";
        EXPECT_EQ(stop(n.own_stop_id), n.ok) << "its repeat";
        EXPECT_EQ(stop(Value(11)), n.failure("scan 11 was not stored: no scan was open for it"))
            << "the other scan's stop with no scan open";
        EXPECT_FALSE(r.peer.reply(std::chrono::milliseconds(0))) << "one reply per stop";
        kel::h5::File file(home.path(n.file), kel::h5::Mode::ReadOnly);
        const Value rows = kel::h5::read(file.id(), n.dataset);
        ASSERT_TRUE(rows.is_array()) << kel::repr(rows);
        EXPECT_EQ(rows.as_array().shape().at(0), static_cast<std::size_t>(kBefore + kAfter))
            << "every collect of the open scan is stored";
    }
}
