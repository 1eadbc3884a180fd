// sensorNode_fx as a process, with the writer simulator, a GUI stub and
// DEALER requesters.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fx_rig.hpp"
#include "kel/codec.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/older_than_now.hpp"
#include "kel_test/records.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/time_factor.hpp"

using namespace fx_test;
using kel::List;
using kel::Map;
using kel_test::ChildProcess;

namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// A scan a GUI command node that takes nothing holds up: one frame a
// message, 256 KiB frames (far more than the queues and connections hold),
// and a stop's reply awaited far beyond the test.
Settings held_scan() {
    Settings s;
    s.batch = 1;
    s.shape1 = {256, 256};
    s.stop_reply_timeout_ms = 300000;
    return s;
}

// The child processes of `pid`.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// Whether `pid` has ended (gone, or a zombie not yet reaped).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, comm, state;
    return !(stat >> pid_text >> comm >> state) || state == "Z";
}

// Waits up to `timeout` until every one of `pids` has ended.
bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::all_of(pids.begin(), pids.end(), gone)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

using kel_test::keys_of;

}  // namespace

// One scan from request to the requester's answer.
struct ScanCase {
    const char* name;
    int written;        // frames the writer writes; -1: no writer
    int frame_count;    // of the sweep
    Settings settings;
    std::optional<std::string> gui_reply;
    std::vector<std::string> at_gui;
    bool confirmation_line;
    std::string answer;  // what the requester gets (a prefix for errors)
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }


class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, FromSweepToAnswer) {
    const ScanCase& p = GetParam();
    Home home;
    home.write(p.settings);
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    std::unique_ptr<ChildProcess> writer;
    if (p.written >= 0) writer = start_writer(files, p.written);
    auto node = start_node(home);
    auto req = requester(home);
    sweep(*req, sweep(files, p.frame_count, "scan-7"), *node, writer.get());

    std::vector<Value> got = gui.scan(p.gui_reply);
    EXPECT_EQ(summaries(got), p.at_gui) << node->err();
    EXPECT_TRUE(frames_as_written(got));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), Value(Map{{"type", "detector_scan_start"}, {"scan_id", "scan-7"}}));
    EXPECT_EQ(got.back(), Value(Map{{"type", "detector_scan_stop"}})) << "the stop carries its type only";
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        EXPECT_EQ(keys_of(got[i]), (std::vector<std::string>{"type", "scan_id", "index", "name", "doc"}));
        EXPECT_EQ(got[i].get("scan_id"), Value("scan-7"));
    }

    auto answer = reply(*req);
    ASSERT_TRUE(answer) << node->out() << node->err();
    EXPECT_EQ(answer->substr(0, p.answer.size()), p.answer) << *answer;
    EXPECT_EQ(has(node->out(), "kel_detector:  datector_scan_stop_ok"), p.confirmation_line) << node->out();
    for (std::size_t i = 0; i + 2 < got.size(); ++i) {
        EXPECT_TRUE(has(node->out(), "kel is sending the " + std::to_string(i) + "th batch to the gui"));
    }
    EXPECT_TRUE(has(node->out(), "kel fly batch size " + std::to_string(p.settings.batch))) << node->out();
    EXPECT_TRUE(has(node->out(), "SensorNode receive: swmr_scan_stop"));
    if (writer) {
        EXPECT_EQ(writer->wait(30s), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fx, Scan,
    ::testing::Values(
        ScanCase{"whole_scan", 25, 25, {}, "detector_scan_stop_ok",
                 {"start", "collect 0 10", "collect 1 10", "collect 2 5", "stop"}, true, "kel_forward_stop_ok"},
        ScanCase{"no_data", -1, 0, {}, "detector_scan_stop_ok", {"start", "stop"}, true, "kel_forward_stop_ok"},
        ScanCase{"another_reply_text", 3, 3, {}, "detector_scan_stop_ok_gui", {"start", "collect 0 3", "stop"}, false,
                 "kel_forward_stop_ok"},
        ScanCase{"reply_timeout", 3, 3, Settings{10, "<u4", 300, ""}, std::nullopt,
                 {"start", "collect 0 3", "stop"}, false,
                 "kel_forward_stop_error: no reply to detector_scan_stop within 300 ms"},
        ScanCase{"failing_reader", 3, 3, Settings{10, "<u2", 30000, ""}, "detector_scan_stop_ok", {"start", "stop"},
                 true, "kel_forward_stop_error: dataset '/entry/data' of '"}),
    [](const auto& info) { return std::string(info.param.name); });

// gui_scan_stop while the reader waits for a first frame that is not all
// zeros: no batch is read, the stop handshake follows at once.
TEST(SensorNodeFx, StopDuringTheFirstDataWait) {
    Home home;
    home.write();
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    auto writer = start_writer(files, 4, {"--zero-first", "--hold-after", "1"});
    auto node = start_node(home);
    auto req = requester(home);
    sweep(*req, sweep(files, 4), *node, writer.get());
    ASSERT_TRUE(writer->wait_for_output("swmr_writer held 1", 30s));
    auto start = gui.next();
    ASSERT_TRUE(start) << node->err();
    EXPECT_EQ(summary(start->record), "start");
    auto gui_side = requester(home);
    gui_side->send_dumps(command("gui_scan_stop"));
    EXPECT_EQ(reply(*gui_side), "gui_scan_stop_ok");
    EXPECT_EQ(summaries(gui.scan()), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
    EXPECT_TRUE(has(node->out(), "!!!! h5 file read process alive"));
    ::kill(writer->pid(), SIGUSR1);
    EXPECT_EQ(writer->wait(30s), 0);
}

// A second sweep from another requester: the first reader gets its stop,
// its scan ends at the GUI before the second starts, and each requester is
// answered for its own reader.
TEST(SensorNodeFx, RestartWithTwoRequesters) {
    Home home;
    Settings s;
    s.batch = 1;
    home.write(s);
    GuiStub gui(home.gui_port);
    auto files1 = home.next_files(), files2 = home.next_files();
    auto writer1 = start_writer(files1, 6, {"--hold-after", "2"});
    auto writer2 = start_writer(files2, 3);
    // A peer wait far beyond the test: the command below is answered at once
    // whatever the old reader waits for.
    auto node = start_node(home, {{"KEL_PEER_WAIT_MS", "60000"}});
    auto a = requester(home), b = requester(home), c = requester(home);
    sweep(*a, sweep(files1, 6, 1), *node, writer1.get());
    std::vector<Value> got;
    for (int i = 0; i < 3; ++i) {  // start, two frames; the writer holds
        auto r = gui.next();
        ASSERT_TRUE(r) << node->err();
        got.push_back(r->record);
    }
    sweep(*b, sweep(files2, 3, 2), *node, writer2.get());
    c->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*c, 10s), "gui_scan_start_ok") << "the restart does not hold the node's loop";
    // The restart stopped the first reader: its stop gets its reply
    // within a second, or the reader ends without it.
    auto first_stop = gui.scan(std::nullopt);
    gui.answer_stop();
    auto second = gui.scan();
    EXPECT_EQ(summaries(got), (std::vector<std::string>{"start", "collect 0 1", "collect 1 1"}));
    EXPECT_EQ(summaries(first_stop), (std::vector<std::string>{"stop"})) << "the first scan ends before the second starts";
    EXPECT_EQ(summaries(second), (std::vector<std::string>{"start", "collect 0 1", "collect 1 1", "collect 2 1", "stop"}));
    EXPECT_EQ(second.front().get("scan_id"), Value(2));
    EXPECT_TRUE(frames_as_written(second));
    EXPECT_EQ(reply(*a), "kel_forward_stop_ok");
    EXPECT_EQ(reply(*b), "kel_forward_stop_ok");
    EXPECT_FALSE(reply(*a, 200ms)) << "one answer per reader";
    ::kill(writer1->pid(), SIGUSR1);
    EXPECT_EQ(writer1->wait(30s), 0);
    EXPECT_EQ(writer2->wait(30s), 0);
}

// The GUI command node takes scan 1 whole with its stop but never answers,
// and the reply may take minutes (stop_reply_timeout_ms): a restart or a
// gui_scan_stop ends that wait within a second, the first requester hears
// why, and after a restart scan 2 reaches the GUI whole.
struct UnansweredCase {
    const char* name;
    bool restart;  // a second sweep; else gui_scan_stop
};
void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.name; }

class UnansweredStop : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredStop, AStopOrRestartEndsTheWaitForItsReply) {
    Home home;
    Settings s;
    s.batch = 1;
    s.stop_reply_timeout_ms = 300000;
    home.write(s);
    GuiStub gui(home.gui_port);
    auto files1 = home.next_files(), files2 = home.next_files();
    auto writer1 = start_writer(files1, 3);
    auto node = start_node(home);
    auto a = requester(home), b = requester(home), c = requester(home);
    sweep(*a, sweep(files1, 3, 1), *node, writer1.get());
    EXPECT_EQ(summaries(gui.scan(std::nullopt)),
              (std::vector<std::string>{"start", "collect 0 1", "collect 1 1", "collect 2 1", "stop"}));
    EXPECT_FALSE(reply(*a, 200ms)) << "the reader waits for the stop's reply";
    std::unique_ptr<ChildProcess> writer2;
    if (GetParam().restart) {
        writer2 = start_writer(files2, 2);
        sweep(*b, sweep(files2, 2, 2), *node, writer2.get());
    } else {
        c->send_dumps(command("gui_scan_stop"));
        EXPECT_EQ(reply(*c), "gui_scan_stop_ok");
    }
    auto answer = reply(*a, 60s);
    ASSERT_TRUE(answer) << node->out() << node->err();
    EXPECT_EQ(*answer, "kel_forward_stop_error: no reply to detector_scan_stop before the reader was stopped");
    if (GetParam().restart) {
        auto second = gui.scan();
        EXPECT_EQ(summaries(second), (std::vector<std::string>{"start", "collect 0 1", "collect 1 1", "stop"}));
        EXPECT_EQ(second.front().get("scan_id"), Value(2));
        EXPECT_EQ(reply(*b), "kel_forward_stop_ok");
        EXPECT_EQ(writer2->wait(30s), 0);
    }
    EXPECT_EQ(writer1->wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(Fx, UnansweredStop,
                         ::testing::Values(UnansweredCase{"restart", true}, UnansweredCase{"gui_scan_stop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// gui_scan_start sets the batch of later readers; without a usable batch it
// leaves it as it was, and is answered in every case.
TEST(SensorNodeFx, BatchFromGuiScanStart) {
    Home home;
    home.write();
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    auto writer = start_writer(files, 10);
    auto node = start_node(home);
    auto req = requester(home);
    for (const Value& batch : {Value(4), Value(), Value("seven"), Value(0)}) {
        Value m = command("gui_scan_start");
        if (!batch.is_null()) m["batch"] = batch;
        req->send_dumps(m);
        EXPECT_EQ(reply(*req), "gui_scan_start_ok") << kel::repr(batch);
    }
    sweep(*req, sweep(files, 10), *node, writer.get());
    EXPECT_EQ(summaries(gui.scan()), (std::vector<std::string>{"start", "collect 0 4", "collect 1 4", "collect 2 2", "stop"}));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
    EXPECT_TRUE(has(node->out(), "kel fly batch size 4"));
}

// Commands before any sweep and input the node cannot use: each is answered
// as far as it can be or logged, and the node goes on serving.
TEST(SensorNodeFx, CommandsBeforeASweepAndBadInput) {
    Home home;
    home.write();
    auto node = start_node(home);
    auto req = requester(home);
    req->send_dumps(command("gui_scan_stop"));
    EXPECT_EQ(reply(*req), "gui_scan_stop_ok");
    req->send_dumps(command("swmr_scan_stop"));
    req->send(std::string_view("\xff\x00 not a record", 15));
    req->send_dumps(Map{{"no_type", 1}});
    req->send_dumps(command("detector_scan_start"));
    req->send_dumps(Map{{"type", "detector_sweep_start"}, {"frame_count", 3}, {"filepath2", "/b.h5"}});
    auto refused = reply(*req);
    ASSERT_TRUE(refused) << node->err();
    EXPECT_TRUE(has(*refused, "kel_forward_stop_error: ")) << *refused;
    EXPECT_TRUE(has(*refused, "filepath1")) << *refused;
    req->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*req), "gui_scan_start_ok") << "nothing was sent for the swmr_scan_stop before";
    EXPECT_TRUE(has(node->err(), "undecodable command")) << node->err();
    EXPECT_TRUE(has(node->err(), "a command without a type")) << node->err();
    EXPECT_TRUE(has(node->err(), "nobody to answer")) << node->err();
    EXPECT_TRUE(has(node->out(), "SensorNode receive: detector_scan_start"));
    EXPECT_FALSE(node->wait(0ms)) << "the node still runs";
}

// The callback module: all three callbacks, each on its record after it was
// sent (collect_stop after the reply), or none when one is missing.
TEST(SensorNodeFx, CallbacksAllOrNone) {
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete module" : "module without collect_stop");
        Home home;
        Settings s;
        s.batch = 2;
        s.extra = std::string("callback:\n  dirpath: ") + (complete ? TRACE_CALLBACKS_DIR : INCOMPLETE_CALLBACKS_DIR) + "\n";
        home.write(s);
        GuiStub gui(home.gui_port);
        auto files = home.next_files();
        auto writer = start_writer(files, 3);
        const std::string trace = home.file("trace.txt");
        auto node = start_node(home, {{"KEL_CALLBACK_TRACE", trace}});
        auto req = requester(home);
        sweep(*req, sweep(files, 3), *node, writer.get());
        EXPECT_EQ(summaries(gui.scan()), (std::vector<std::string>{"start", "collect 0 2", "collect 1 1", "stop"}));
        EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
        if (complete) {
            EXPECT_EQ(kel_test::read_file(trace),
                      "collect_start \"detector_scan_start\"\ncollect_collect 0\ncollect_collect 1\ncollect_stop\n");
            EXPECT_FALSE(has(node->out(), "kel callback start_collect_stop not exist"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(trace));
            EXPECT_EQ(kel_test::occurrences(node->out(), "kel callback start_collect_stop not exist"), 1u) << node->out();
        }
    }
}

// The node process runs under its title; SIGTERM to the program ends it and
// its running reader.
TEST(SensorNodeFx, TitledNodeAndSigtermLeavesNothingRunning) {
    Home home;
    home.write();
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    auto writer = start_writer(files, 4, {"--hold-after", "1"});
    auto node = start_node(home);
    auto req = requester(home);
    sweep(*req, sweep(files, 4), *node, writer.get());
    ASSERT_TRUE(gui.next()) << node->err();  // the reader runs
    auto nodes = children(node->pid());
    ASSERT_EQ(nodes.size(), 1u);
    auto readers = children(nodes[0]);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(kel_test::read_file("/proc/" + std::to_string(nodes[0]) + "/comm"), "kel_sensor_node\n");
    ::kill(node->pid(), SIGTERM);
    EXPECT_EQ(node->wait(30s), 0);
    EXPECT_TRUE(all_gone({nodes[0], readers[0]}, 30s));
    ::kill(writer->pid(), SIGUSR1);
    EXPECT_EQ(writer->wait(30s), 0);
}

// A GUI command node that reads slowly (about 25 messages a second, a receive
// queue of 10) gets every frame and the stop, in order, exactly once, long
// past the peer wait: a consumer that keeps taking is never given up.
TEST(SensorNodeFx, ASlowGuiGetsEveryFrameAndTheStop) {
    Home home;
    Settings s;
    s.batch = 1;
    s.shape1 = {64, 64};  // 16 KiB frames
    home.write(s);
    GuiStub gui(home.gui_port, 10);
    auto files = home.next_files();
    constexpr int kFrames = 400;  // about 16 s at the sink's pace: five times the peer wait
    auto writer = start_writer(files, kFrames, {}, s.shape1);
    auto node = start_node(home, {{"KEL_PEER_WAIT_MS", "3000"}});
    auto req = requester(home);
    sweep(*req, sweep(files, kFrames, "slow"), *node, writer.get());
    std::vector<Value> got = gui.scan("detector_scan_stop_ok", 40ms);
    std::vector<std::string> expected{"start"};
    for (int i = 0; i < kFrames; ++i) expected.push_back("collect " + std::to_string(i) + " 1");
    expected.push_back("stop");
    EXPECT_EQ(summaries(got), expected) << node->err();
    EXPECT_TRUE(frames_as_written(got));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok") << node->err();
    EXPECT_FALSE(has(node->err(), "ERROR")) << node->err();
    EXPECT_EQ(writer->wait(30s), 0);
}

// A GUI command node that takes nothing while it is connected is held for,
// however long (a WARNING names it); a stop abandons it within a second, and
// one without a connection is given up after the peer wait. Either way one
// ERROR line names it, the scan and what it did not get, the requester hears
// it, and the node answers commands throughout and ends on SIGTERM.
struct GoneCase {
    const char* name;
    bool listening;         // the GUI command node reads the start, then nothing more
    const char* peer_wait;  // KEL_PEER_WAIT_MS
    bool stop_command;      // gui_scan_stop while it takes nothing
    const char* cause;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneGui : public ::testing::TestWithParam<GoneCase> {};

TEST_P(GoneGui, IsNamedOnceAndTheNodeServes) {
    const GoneCase& p = GetParam();
    Home home;
    const Settings s = held_scan();
    home.write(s);
    std::optional<GuiStub> gui;
    if (p.listening) gui.emplace(home.gui_port, 10);
    auto files = home.next_files();
    auto writer = start_writer(files, 200, {}, s.shape1);
    auto node = start_node(home, {{"KEL_PEER_WAIT_MS", p.peer_wait}});
    auto req = requester(home), other = requester(home);
    sweep(*req, sweep(files, 200, "stuck"), *node, writer.get());
    const std::string address = "output tcp://127.0.0.1:" + std::to_string(home.gui_port);
    if (gui) {
        auto start = gui->next();
        ASSERT_TRUE(start) << node->err();
        EXPECT_EQ(summary(start->record), "start");
        // Connected: held for, not given up, however many waits pass.
        ASSERT_TRUE(node->wait_for_error(address + " is connected but has taken nothing for", 60s)) << node->err();
        EXPECT_FALSE(reply(*req, 1s)) << "the reader gave up a connected GUI command node:\n" << node->err();
    }
    other->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*other), "gui_scan_start_ok") << "the node answers while its reader waits";
    if (p.stop_command) {
        other->send_dumps(command("gui_scan_stop"));
        EXPECT_EQ(reply(*other), "gui_scan_stop_ok");
    }
    auto answer = reply(*req, 60s);
    ASSERT_TRUE(answer) << node->out() << node->err();
    const std::string named = address + " " + p.cause + "; given up for scan \"stuck\": ";
    EXPECT_TRUE(has(*answer, "kel_forward_stop_error: ")) << *answer;
    EXPECT_TRUE(has(*answer, named)) << *answer;
    EXPECT_EQ(kel_test::occurrences(node->err(), named), 1u) << node->err();
    ::kill(node->pid(), SIGTERM);
    EXPECT_EQ(node->wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fx, GoneGui,
    ::testing::Values(GoneCase{"stops_reading", true, "300", true, "abandoned by the stop"},
                      GoneCase{"nothing_listening", false, "300", false, "had no connection for 300 ms"},
                      // A peer wait far beyond the test: only the stop ends the wait.
                      GoneCase{"stopped_reader_nothing_listening", false, "60000", true, "abandoned by the stop"}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's end while its reader holds a scan for a GUI command node
// that takes nothing: connected but reading nothing, or a paused process
// (SIGSTOP) with ZeroMQ's default queues. SIGTERM to the program, or SIGKILL
// to its node process (the reader gets SIGTERM as its parent dies): the
// reader waits for the GUI command node until the exit's one bound
// (KEL_EXIT_FLUSH_MS, fixed at the signal), never a shorter grace of its
// own. A paused GUI command node resumed well within the bound gets the scan
// whole and answers its stop, and the requester hears the scan ended well;
// one never resumed is given up at the bound, with the one ERROR line naming
// its address and how many messages it did not get, and the requester hears
// what was lost. After SIGTERM the program ends with status 0 once its
// reader has.
struct EndCase {
    const char* name;
    bool paused_process;  // the GUI command node: a paused process; else connected, reading nothing
    bool kill_node;       // SIGKILL to the node process; else SIGTERM to the program
    bool resumed = false; // the paused GUI command node is resumed after the signal, within the bound
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndWhileHeld : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndWhileHeld, TheReaderNamesWhatTheGuiDidNotGetAndEnds) {
    const EndCase& p = GetParam();
    Home home;
    const Settings s = held_scan();
    home.write(s);
    std::optional<GuiStub> stub;
    // The paused GUI command node stops itself after its first record, while
    // the detector holds the rest of the scan back.
    std::optional<kel_test::ConsumerPeer> sink;
    if (p.paused_process) {
        sink.emplace(kel_test::ConsumerPeer::Options{.stop_after = 1, .ack = p.resumed}, home.gui_port);
    } else {
        stub.emplace(home.gui_port, 10);
    }
    auto files = home.next_files();
    // Frame 0 first; the other 199 once the GUI command node has stopped taking.
    auto writer = start_writer(files, 200, {"--hold-after", "1"}, s.shape1);
    // The bound leaves a resumed GUI command node ample time; one never
    // resumed costs it whole.
    auto node = start_node(home, {{"KEL_PEER_WAIT_MS", "300"},
                                  {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(p.resumed ? 8000ms : 3000ms)}});
    auto req = requester(home);
    sweep(*req, sweep(files, 200, "held"), *node, writer.get());
    if (sink) {
        ASSERT_TRUE(sink->wait_stopped(120s)) << node->err() << sink->err();
    } else {
        ASSERT_TRUE(stub->next()) << node->err();
    }
    ASSERT_TRUE(writer->wait_for_output("swmr_writer held 1", 30s)) << writer->err();
    ::kill(writer->pid(), SIGUSR1);
    const std::string address = "output tcp://127.0.0.1:" + std::to_string(home.gui_port);
    ASSERT_TRUE(node->wait_for_error(address + " is connected but has taken nothing for", 60s)) << node->err();
    const auto nodes = children(node->pid());
    ASSERT_EQ(nodes.size(), 1u);
    const auto readers = children(nodes[0]);
    ASSERT_EQ(readers.size(), 1u);

    const std::string named = address + " abandoned by the node's end; given up for scan \"held\": ";
    if (p.resumed) {
        ::kill(node->pid(), SIGTERM);
        // Well past any grace shorter than the bound, well within the bound.
        std::this_thread::sleep_for(2s);
        sink->resume();
        EXPECT_EQ(node->wait(60s), 0) << node->err();
        EXPECT_TRUE(all_gone(readers, 60s)) << "the reader outlives its node";
        EXPECT_EQ(reply(*req, 30s), "kel_forward_stop_ok") << node->err();
        EXPECT_EQ(node->err().find(" ERROR "), std::string::npos) << node->err();
        // The scan whole: its start, every batch read before the stop, in
        // order and once, and its stop.
        const std::vector<Value> got = sink->records();
        ASSERT_GE(got.size(), 3u) << node->err();
        EXPECT_EQ(got.front().get("type"), Value("detector_scan_start"));
        EXPECT_EQ(got.back().get("type"), Value("detector_scan_stop")) << node->err();
        for (std::size_t i = 1; i + 1 < got.size(); ++i) {
            EXPECT_EQ(got[i].get("type"), Value("detector_scan_collect")) << i;
            EXPECT_EQ(got[i].get("index"), Value(static_cast<std::int64_t>(i - 1))) << "batches missing or repeated";
        }
        EXPECT_EQ(writer->wait(60s), 0) << writer->err();
        return;
    }
    if (p.kill_node) {
        ::kill(nodes[0], SIGKILL);
        EXPECT_EQ(node->wait(60s), 128 + SIGKILL) << "the program ends with its node process";
        EXPECT_TRUE(node->wait_for_error(named, 60s)) << node->err();
    } else {
        ::kill(node->pid(), SIGTERM);
        EXPECT_EQ(node->wait(60s), 0) << node->err();
        EXPECT_TRUE(gone(readers[0])) << "the node process ended before its reader";
        auto answer = reply(*req, 30s);
        ASSERT_TRUE(answer) << node->err();
        EXPECT_TRUE(has(*answer, "kel_forward_stop_error: " + named)) << *answer;
    }
    EXPECT_TRUE(all_gone(readers, 60s)) << "the reader outlives its node";
    const std::string err = node->err();
    std::vector<std::string> errors;
    for (const std::string& line : kel_test::lines_of(err)) {
        if (has(line, " ERROR ")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << err;
    const auto at = errors[0].find(named);
    ASSERT_NE(at, std::string::npos) << errors[0];
    const std::string count = errors[0].substr(at + named.size());
    EXPECT_GT(std::stoul(count), 0u) << errors[0];
    EXPECT_TRUE(count.ends_with(" messages it did not get")) << errors[0];
    EXPECT_EQ(writer->wait(60s), 0) << writer->err();
}

INSTANTIATE_TEST_SUITE_P(Fx, EndWhileHeld,
                         ::testing::Values(EndCase{"sigterm_gui_reading_nothing", false, false},
                                           EndCase{"sigterm_gui_paused", true, false},
                                           EndCase{"sigterm_gui_paused_resumed_within_the_bound", true, false, true},
                                           EndCase{"node_killed_gui_reading_nothing", false, true},
                                           EndCase{"node_killed_gui_paused", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Scan 1 wrote the two files; the next sweep names them again and the
// detector rewrites them after the sweep started: the GUI gets the new
// scan's frames, never the old ones, and the node says once that it waits
// for the file to be written anew.
TEST(SensorNodeFx, ASweepNamingAnEarlierScansFilesReadsThemWrittenAnew) {
    Home home;
    home.write();
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    auto node = start_node(home);
    auto req = requester(home);
    auto first = start_writer(files, 20);
    sweep(*req, sweep(files, 20, 1), *node, first.get());
    auto scan1 = gui.scan();
    EXPECT_TRUE(frames_as_written(scan1));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
    ASSERT_EQ(first->wait(30s), 0);
    // The next sweep comes once the file clock has passed the files' last change.
    for (const std::string& f : {files.first, files.second}) ASSERT_TRUE(kel_test::wait_until_older_than_now(f)) << f;

    // Frame 1001 + i differs from frame i (the pattern repeats every 250 frames).
    auto again = start_writer(files, 20, {"--replace", "--first-frame", "1001"});
    req->send_dumps(sweep(files, 20, 2));
    const std::string waiting = "'" + files.first + "' was last changed before this sweep started";
    ASSERT_TRUE(node->wait_for_error(waiting, 60s)) << node->err();
    ::kill(again->pid(), SIGUSR1);
    ASSERT_TRUE(again->wait_for_output("swmr_writer ready", 30s)) << again->err();
    auto scan2 = gui.scan();
    EXPECT_EQ(summaries(scan2), (std::vector<std::string>{"start", "collect 0 10", "collect 1 10", "stop"}));
    EXPECT_TRUE(frames_as_written(scan2, 1001)) << "the frames are the new scan's";
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
    EXPECT_EQ(kel_test::occurrences(node->err(), waiting), 1u) << node->err();
    EXPECT_EQ(again->wait(30s), 0);
}

// A SIGTERM that lands inside the node's receive of a command (its first
// frame or the rest, an extra frame before the payload among them) or its
// reply (either frame): the command is still answered, and the node ends
// with status 0.
class SensorNodeFxSignalInCall : public ::testing::TestWithParam<kel_test::SignalInCall> {};

TEST_P(SensorNodeFxSignalInCall, OnlyStartsTheExitAndTheCommandIsAnswered) {
    const kel_test::SignalInCall& where = GetParam();
    Home home;
    home.write();
    auto node = start_node(home, kel_test::signal_in_call_env(where));
    auto req = requester(home);
    req->send("extra", ZMQ_SNDMORE);
    req->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*req, 60s), "gui_scan_start_ok") << node->err();
    EXPECT_EQ(node->wait(60s), 0) << node->err();
    const std::string err = node->err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string(where.call)), std::string::npos) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Fx, SensorNodeFxSignalInCall, ::testing::ValuesIn(kel_test::command_landings()),
                         [](const auto& info) { return kel_test::landing_name(info.param); });

// A SIGTERM as the node reads a detector_sweep_start (its first frame or the
// rest): the sweep is answered as the ending node answers one, and no reader
// starts. One that comes just after the node started the sweep's reader (its
// first poll after the read), so that the ending node stops the reader as it
// starts: the reader takes it as its stop, the GUI command node gets the
// scan's start and stop, and the requester its answer. A few runs of each;
// the node ends with status 0 every time.
struct SweepSignal {
    const char* name;
    kel_test::SignalInCall landing;
    bool reader_runs;
};
void PrintTo(const SweepSignal& s, std::ostream* os) { *os << s.name; }

class SensorNodeFxSweepSignal : public ::testing::TestWithParam<SweepSignal> {};

TEST_P(SensorNodeFxSweepSignal, TheSweepIsAnswered) {
    const SweepSignal& row = GetParam();
    constexpr int kRuns = 3;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        Home home;
        home.write();
        GuiStub gui(home.gui_port);
        auto node = start_node(home, kel_test::signal_in_call_env(row.landing));
        auto req = requester(home);
        req->send_dumps(sweep(home.next_files(), 4, "scan-" + std::to_string(run)));
        if (row.reader_runs) {
            EXPECT_EQ(summaries(gui.scan()), (std::vector<std::string>{"start", "stop"})) << node->err();
            EXPECT_EQ(reply(*req, 60s), "kel_forward_stop_ok") << node->out() << node->err();
        } else {
            EXPECT_EQ(reply(*req, 60s), "kel_forward_stop_error: the node is ending") << node->out() << node->err();
        }
        EXPECT_EQ(node->wait(60s), 0) << node->err();
        if (!row.reader_runs) {
            EXPECT_FALSE(gui.next(0ms)) << "a reader started";
        }
        const std::string err = node->err();
        EXPECT_TRUE(has(err, kel_test::kSignalLanded + std::string(row.landing.call))) << err;
        EXPECT_FALSE(has(err, "Interrupted system call")) << err;
        EXPECT_FALSE(has(err, "without reporting the end of its scan")) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fx, SensorNodeFxSweepSignal,
    ::testing::Values(SweepSignal{"InTheReadsFirstFrame", {"zmq_msg_recv", "recv_routed", "first"}, false},
                      SweepSignal{"InTheReadsRest", {"zmq_msg_recv", "recv_routed", "rest"}, false},
                      SweepSignal{"AsTheReaderStarts", {"zmq_poll", nullptr, nullptr, 0, "zmq_msg_recv"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A SIGTERM that lands inside a reader's receive of its consumer's answer to
// the scan's stop (the reader is a process of its own, which takes the signal
// as its stop): the answer is still read, the reader ends without a failure,
// and the requester is answered; the node then ends with status 0.
TEST(SensorNodeFx, ASignalInsideAReadersReceiveEndsItWithoutAFailure) {
    Home home;
    home.write();
    GuiStub gui(home.gui_port);
    auto files = home.next_files();
    auto writer = start_writer(files, 4);
    auto node = start_node(home, kel_test::signal_in_call_env({"zmq_msg_recv", "recv_string"}));
    auto req = requester(home);
    sweep(*req, sweep(files, 4), *node, writer.get());
    EXPECT_EQ(summaries(gui.scan()), (std::vector<std::string>{"start", "collect 0 4", "stop"}));
    EXPECT_EQ(reply(*req, 60s), "kel_forward_stop_ok") << node->err();
    EXPECT_EQ(writer->wait(30s), 0);
    const std::string err = node->err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string("zmq_msg_recv")), std::string::npos) << err;
    EXPECT_EQ(err.find("failed"), std::string::npos) << err;
    ::kill(node->pid(), SIGTERM);
    EXPECT_EQ(node->wait(60s), 0) << node->err();
}
