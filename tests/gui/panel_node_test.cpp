// The plain GUI command nodes (PanelNode, PanelNode_b) in panel_host: the
// rows of one sequence of messages from one DEALER, the replies each variant
// sends, the stamps and indexes, failures that leave the next call working.
#include <gtest/gtest.h>
#include <signal.h>

#include "gui_rig.hpp"
#include "kel/codec.hpp"
#include "kel/json.hpp"

using namespace gui_test;

namespace {

struct Variant {
    std::string library;
    bool text_replies;     // PanelNode_b
    bool takes_from_start; // PanelNode: a detector start may carry scan_type and extra
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.library; }

class PlainNodes : public testing::TestWithParam<Variant> {};

Value rec(const std::string& json) { return kel::loads_json(json); }

}  // namespace

TEST_P(PlainNodes, AnswerStampAndCountAsTheVariantSays) {
    const Variant& v = GetParam();
    Home home;
    home.write();
    Host host(home, library(v.library), {"--count", "5"});
    Peer peer(home.gui_port);

    const Value gui_start = rec(R"({"type": "gui_scan_start", "scan_type": "step", "extra": {"k": 1}})");
    const Value step_extra = rec(R"({"k": 1})");
    const Value start_scan_type = v.takes_from_start ? Value("fly") : Value("step");
    const Value start_extra = v.takes_from_start ? Value("mine") : step_extra;

    struct Row {
        std::vector<std::string> raw;  // raw frames instead of a record
        Value send;
        Value expect;  // the result: a record, null, or the text "error"
    };
    const std::vector<Row> rows{
        // Before any gui_scan_start: absent context; a collect after construction carries 1.
        {{}, rec(R"({"type": "detector_scan_collect", "index": 99, "v": 1})"),
         rec(R"({"type": "detector_scan_collect", "index": 1, "v": 1, "scan_type": null, "extra": null})")},
        {{}, gui_start, gui_start},
        {{}, rec(R"({"type": "detector_scan_start", "scan_type": "fly", "extra": "mine"})"),
         Map{{"type", "detector_scan_start"}, {"scan_type", start_scan_type}, {"extra", start_extra}, {"index", 0}}},
        {{}, rec(R"({"type": "detector_scan_collect"})"),
         Map{{"type", "detector_scan_collect"}, {"scan_type", start_scan_type}, {"index", 1}, {"extra", start_extra}}},
        {{}, rec(R"({"type": "detector_scan_collect"})"),
         Map{{"type", "detector_scan_collect"}, {"scan_type", start_scan_type}, {"index", 2}, {"extra", start_extra}}},
        {{}, rec(R"({"type": "detector_scan_collect"})"),
         Map{{"type", "detector_scan_collect"}, {"scan_type", start_scan_type}, {"index", 3}, {"extra", start_extra}}},
        // A stop keeps its own index and gets none.
        {{}, rec(R"({"type": "detector_scan_stop", "index": 7})"),
         Map{{"type", "detector_scan_stop"}, {"index", 7}, {"scan_type", start_scan_type}, {"extra", start_extra}}},
        {{}, rec(R"({"type": "stop_force"})"), Value()},
        {{}, rec(R"({"scan_type": "nothing"})"), "error"},
        {{"\x01\x02", "\xff"}, Value(), "error"},  // two payload frames: one message, one error
        {{"\xff\xfe"}, Value(), "error"},           // not the message encoding
        {{}, rec(R"({"type": "gui_scan_stop"})"),
         Map{{"type", "gui_scan_stop"}, {"scan_type", start_scan_type}, {"extra", start_extra}}},
        // A start without scan_type or extra changes neither.
        {{}, rec(R"({"type": "detector_scan_start"})"),
         Map{{"type", "detector_scan_start"}, {"scan_type", start_scan_type}, {"index", 0}, {"extra", start_extra}}},
        // A gui_scan_start without extra makes it absent.
        {{}, rec(R"({"type": "gui_scan_start", "scan_type": "x"})"), rec(R"({"type": "gui_scan_start", "scan_type": "x"})")},
        {{}, rec(R"({"type": "detector_scan_collect"})"),
         rec(R"({"type": "detector_scan_collect", "scan_type": "x", "index": 1, "extra": null})")},
    };
    for (const Row& row : rows) {
        if (row.raw.empty()) peer.send(row.send);
        else peer.send_frames(row.raw);
    }
    const auto results = host.wait_results(rows.size());
    ASSERT_EQ(results.size(), rows.size()) << host.proc.out();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].expect == Value("error")) {
            EXPECT_TRUE(results[i].starts_with("error: ")) << "row " << i << ": " << results[i];
        } else {
            EXPECT_EQ(parsed(results[i]), rows[i].expect) << "row " << i << ": " << results[i];
        }
    }

    // Replies, in order on the one connection; PanelNode answers no stop.
    std::vector<Value> replies;
    const std::size_t expected = v.text_replies ? 4 : 2;
    for (std::size_t i = 0; i < expected; ++i) {
        auto r = peer.reply();
        ASSERT_TRUE(r) << "reply " << i;
        replies.push_back(v.text_replies ? Value(*r) : kel::decode_copy(*r));
    }
    const Value start_ok = v.text_replies ? Value("gui_scan_start_ok") : Value(Map{{"ret", "gui_scan_start_ok"}});
    if (v.text_replies) {
        EXPECT_EQ(replies, (std::vector<Value>{start_ok, "detector_scan_stop_ok_gui", "gui_scan_stop_ok_gui", start_ok}));
    } else {
        EXPECT_EQ(replies, (std::vector<Value>{start_ok, start_ok}));
    }
    EXPECT_FALSE(peer.reply(0ms));

    EXPECT_EQ(host.lines_starting("vup: "),
              (std::vector<std::string>{
                  "vup: kel recv 0th detector_scan_collect", "vup: kel recv 1th gui_scan_start",
                  "vup: kel recv 1th detector_scan_start", "vup: kel recv 0th detector_scan_collect",
                  "vup: kel recv 1th detector_scan_collect", "vup: kel recv 2th detector_scan_collect",
                  "vup: kel recv 3th detector_scan_stop", "vup: kel recv 3th stop_force",
                  "vup: kel recv 3th gui_scan_stop", "vup: kel recv 3th detector_scan_start",
                  "vup: kel recv 0th gui_scan_start", "vup: kel recv 0th detector_scan_collect"}));
    EXPECT_EQ(host.lines_starting("!!! "),
              (std::vector<std::string>{"!!! detector send unexpected messages:  {\"type\": \"stop_force\"}"}));
}

TEST_P(PlainNodes, ASecondNodeOnTheTakenAddressFailsAndTheFirstServesOn) {
    Home home;
    home.write();
    Host first(home, library(GetParam().library));
    kel_test::ChildProcess second(kel_test::bin("panel_host"), {library(GetParam().library)}, home.env());
    EXPECT_EQ(second.wait(30s), 1);
    EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
    Peer peer(home.gui_port);
    peer.send(rec(R"({"type": "detector_scan_stop"})"));
    EXPECT_EQ(parsed(first.wait_results(1).at(0)).get("type"), Value("detector_scan_stop"));
    // SIGTERM ends the waiting recv; the node is closed and the host ends with 0.
    ASSERT_EQ(::kill(first.proc.pid(), SIGTERM), 0);
    EXPECT_EQ(first.proc.wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, PlainNodes,
                         testing::Values(Variant{"PanelNode", false, true}, Variant{"PanelNode_b", true, false}),
                         [](const auto& info) { return info.param.library; });
