// The GUI's storage (PanelNode_fx and ladder in panel_host) started anew in
// the middle of a scan: the rest of the scan and its stop find no scan open.
// Such a stop, and any stop of a scan it did not store, is answered with a
// failure that names the scan; the repeat of a stored scan's stop keeps that
// stop's answer.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "gui_rig.hpp"
#include "kel/json.hpp"

using namespace gui_test;

namespace {

Value rec(const std::string& json) { return kel::loads_json(json); }

Value scan_message(const char* type, int scan) { return Map{{"type", type}, {"scan_id", scan}}; }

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
