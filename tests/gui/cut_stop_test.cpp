// The GUI's storage (PanelNode_fx and ladder in panel_host) behind a network
// that drops its sender's connection once while a scan is open (the sender's
// socket kept: ZeroMQ reconnects it). The cut is the scan's, not its stop's:
// a stop that names no scan closes the open scan, and is answered with the
// failure that names the cut and the scan by its start, never ok; so is one
// whose collect after the cut names no scan either.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "gui_rig.hpp"
#include "kel/fabric.hpp"
#include "kel/json.hpp"
#include "kel_test/cut_relay.hpp"

using namespace gui_test;

namespace {

Value rec(const std::string &json) { return kel::loads_json(json); }

} // namespace

TEST(GuiStorageCut, ACutScanWhoseStopNamesNoScanIsAnsweredWithAFailure) {
  struct Node {
    const char *name;
    const char *library;
    std::vector<std::string> host_args;
    std::function<int(const Home &)> port;
    std::optional<Value> gui_command; // the scan's command before its start,
                                      // answered "gui_scan_start_ok"
    Value collect;                    // of scan 1
    // The failure a stop reply carries, or nothing for a reply that is no
    // failure.
    std::function<std::optional<std::string>(const std::string &reply)> failure;
  };
  const std::vector<Node> table = {
      {"PanelNode_fx",
       "PanelNode_fx",
       {},
       [](const Home &h) { return h.gui_port; },
       rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly"})"),
       rec(R"({"type": "detector_scan_collect", "scan_id": 1, "data1": [1, 2]})"),
       [](const std::string &r) -> std::optional<std::string> {
         const std::string prefix = "detector_scan_stop_error: ";
         if (!r.starts_with(prefix))
           return std::nullopt;
         return r.substr(prefix.size());
       }},
      {"ladder",
       "ladder",
       {"--handler", "ladder"},
       [](const Home &h) { return h.detector_port; },
       std::nullopt,
       rec(R"({"type": "detector_scan_collect", "scan_id": 1, "i0": 4})"),
       [](const std::string &r) -> std::optional<std::string> {
         const Value answer = kel::loads_json(r);
         if (answer.get("stop") != Value("error"))
           return std::nullopt;
         return answer.get("error").as_text();
       }},
  };
  for (const Node &n : table)
    for (const bool unnamed :
         {false, true}) { // the collect after the cut names no scan either
      SCOPED_TRACE(std::string(n.name) +
                   (unnamed ? ", a collect naming no scan" : ""));
      Home home;
      home.write(
          "storage:\n  enable: true\n  files:\n    file1:\n      filename: "
          "s.h5\n      directorypath: " +
              home.path("data") +
              "\n      time_suffix: false\n"
              "      fly:\n        key2dataset:\n          data1: "
              "{datasetname: /entry/data/data1, shape: [3, 2], dtype: '<u4'}\n"
              "      ladder:\n        key2dataset:\n          i0: "
              "{datasetname: /entry/data/i0, shape: [3], dtype: float64}\n"
              "computerCenter:\n  enable: false\n",
          5);
      Host host(home, library(n.library), n.host_args);
      kel_test::CutRelay relay(n.port(home));
      kel::Worker sender(kel::DEALER, "127.0.0.1", relay.port());
      sender.setsockopt(ZMQ_LINGER, 0);
      auto answer = [&] {
        return sender.poll_in(60000)
                   ? std::optional<std::string>(sender.recv_string())
                   : std::nullopt;
      };

      std::size_t sent = 0;
      if (n.gui_command) {
        sender.send_dumps(*n.gui_command);
        ++sent;
        ASSERT_EQ(answer(), "gui_scan_start_ok") << host.proc.out();
      }
      sender.send_dumps(rec(
          R"({"type": "detector_scan_start", "scan_id": 1, "scan_type": "fly"})"));
      sender.send_dumps(n.collect);
      sent += 2;
      // the start and a collect came over the first connection
      ASSERT_GE(host.wait_results(sent).size(), sent);
      relay.cut();
      ASSERT_TRUE(relay.wait_accepted(2, 60s))
          << "the sender did not reconnect through the relay";
      Value after = n.collect;
      if (unnamed)
        after.as_map().erase("scan_id");
      sender.send_dumps(after);
      sender.send_dumps(rec(R"({"type": "detector_scan_stop"})"));
      const std::optional<std::string> reply = answer();
      ASSERT_TRUE(reply)
          << "the stop was not answered over the sender's live connection\n"
          << host.proc.out();
      const std::optional<std::string> failure = n.failure(*reply);
      ASSERT_TRUE(failure) << *reply;
      EXPECT_EQ(failure->rfind("scan 1 is not whole: its records came over "
                               "more than one connection",
                               0),
                0u)
          << *failure;
    }
}
