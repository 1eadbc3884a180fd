// What the acknowledging merger makes of its output's replies to the stops it
// passes on: the storage node answers every stop, in order, and a failure it
// reports (archiveNode's and PanelNode_fx's text, ladder's JSON) is logged at
// ERROR naming the scan of that stop.
#include <gtest/gtest.h>

#include "kel/codec.hpp"
#include "merger_rig.hpp"

using namespace merger_test;
using kel::Value;

namespace {

using namespace std::chrono_literals;

// Answers the stops reaching sink 0 with `answers`, in order, while running
// the merger so that its outputs hand on what they hold.
void answer_stops(Rig& rig, kel::AlignWorkerStop& merger, const std::vector<std::string>& answers) {
    kel::Worker& sink = rig.sink(0);
    std::size_t answered = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         answered < answers.size() && std::chrono::steady_clock::now() < deadline;) {
        merger.poll_once(0ms);
        if (!sink.poll_in(50)) continue;
        std::vector<kel::Bytes> frames = sink.recv_multipart();
        ASSERT_EQ(frames.size(), 2u);
        if (kel::decode(frames[1].buf).get("type") == Value("detector_scan_stop"))
            sink.send_string_back(frames[0], answers[answered++]);
    }
    ASSERT_EQ(answered, answers.size()) << "stops that reached the sink";
}

// Runs the merger until it has logged `count` ERROR records (or 20 s passed).
std::vector<std::string> errors_after(kel::AlignWorkerStop& merger, const LogCapture& log, std::size_t count) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         log.matching("", kel::logging::ERROR).size() < count && std::chrono::steady_clock::now() < deadline;)
        merger.poll_once(100ms);
    return log.matching("", kel::logging::ERROR);
}

}  // namespace

TEST(AckMergerReplies, TheStorageNodesFailureReplyIsLoggedNamingTheScanOfItsStop) {
    // Scan 9's stop always fails last: once its ERROR is logged, every
    // earlier reply has been read (they come in order on one connection).
    const std::string last = "failed to store scan 9: detector_scan_stop_error: last";
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // to the stops of scans 7 and 8
        std::vector<std::string> errors;
    };
    const std::vector<Case> table = {
        {"both stored", {"detector_scan_stop_ok", "detector_scan_stop_ok"}, {}},
        {"the second failed",
         {"detector_scan_stop_ok", "detector_scan_stop_error: '/d/8.h5': No space left on device"},
         {"failed to store scan 8: detector_scan_stop_error: '/d/8.h5': No space left on device"}},
        {"both failed",
         {"detector_scan_stop_error: one", "detector_scan_stop_error: two"},
         {"failed to store scan 7: detector_scan_stop_error: one", "failed to store scan 8: detector_scan_stop_error: two"}},
        {"ladder's JSON answers, the second failed",
         {R"({"stop": "ok"})", R"({"stop": "error", "error": "'/d/8.h5': the file was removed during the scan"})"},
         {R"(failed to store scan 8: {"stop": "error", "error": "'/d/8.h5': the file was removed during the scan"})"}},
        {"texts that are no failure", {"{not json", R"({"other": "error"})"}, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Rig rig(2);
        LogCapture log(kel::logging::WARNING);
        kel::AlignWorkerStopAck merger("acker", rig.input_addresses(), rig.output_triples(), nullptr);
        rig.connect_senders();
        for (int scan : {7, 8, 9})
            rig.cycles(merger, {{{0, start(scan, 0)}, {1, start(scan, 1)}}, {{0, stop(scan, 0, 1)}, {1, stop(scan, 1, 1)}}});
        std::vector<std::string> answers = c.answers;
        answers.push_back("detector_scan_stop_error: last");
        answer_stops(rig, merger, answers);
        std::vector<std::string> expected = c.errors;
        expected.push_back(last);
        const std::vector<std::string> errors = errors_after(merger, log, expected.size());
        ASSERT_EQ(errors.size(), expected.size()) << ::testing::PrintToString(errors);
        const std::string output = rig.output_triples()[0].ip + ":" + std::to_string(rig.output_triples()[0].port);
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_NE(errors[i].find("acker: output " + output + " " + expected[i]), std::string::npos) << errors[i];
    }
}
