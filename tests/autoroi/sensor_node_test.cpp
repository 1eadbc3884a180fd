// sensorNode as a process, with the writer simulator, acknowledging mergers
// (kel_run AlignWorkerStopRunAck) or test sinks as outputs, and DEALER requesters.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "autoroi_rig.hpp"
#include "kel/codec.hpp"
#include "kel/fabric/socket_types.hpp"
#include "kel/h5/file.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/older_than_now.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/time_factor.hpp"

using namespace autoroi_test;
using kel::List;
using kel::Map;
using kel::Worker;
using kel_test::ChildProcess;

namespace {

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

constexpr const char* kSweepReceived = "autoroi receive: detector_sweep_start";

// A sensorNode process on a free loopback port, with HOME at `home`.
struct Node {
    Node(const Home& home, const std::vector<int>& outputs, std::vector<std::string> extra = {},
         std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{"-i", "127.0.0.1", "-p", std::to_string(port), "-n", "autoroi",
                                      "--log-level", "DEBUG", "-o"};
        for (int o : outputs) args.push_back(addr(o));
        args.insert(args.end(), extra.begin(), extra.end());
        env.merge(home.env());
        proc = std::make_unique<ChildProcess>(kel_test::bin("sensorNode"), args, env);
        EXPECT_TRUE(proc->wait_for_output("sensorNode_autoroi ip: 127.0.0.1 port:" + std::to_string(port), 20s))
            << proc->err();
    }
    // Sends the sweep from `req` and waits until the node has received it;
    // then lets `writer` (when given) make the files, which are thus newer
    // than the sweep.
    void sweep(Worker& req, const Value& record, ChildProcess* writer = nullptr) const {
        const std::size_t before = kel_test::occurrences(proc->out(), kSweepReceived);
        req.send_dumps(record);
        ASSERT_TRUE(proc->wait_for_output(kSweepReceived, 60s, before + 1))
            << "the node did not receive the sweep: " << proc->err();
        if (writer) let_go(*writer);
    }
    int port = kel_test::free_port();
    std::unique_ptr<ChildProcess> proc;
};

std::unique_ptr<Worker> requester(const Node& node) {
    return std::make_unique<Worker>(kel::DEALER, "127.0.0.1", node.port);
}

std::optional<std::string> reply(Worker& w, std::chrono::milliseconds timeout = 20s) {
    if (!w.poll_in(timeout.count())) return std::nullopt;
    return w.recv_string();
}

Value sweep(const Value& paths, int frames, Value scan_id, Value fcs = nullptr, Value fce = nullptr) {
    Value m = Map{{"type", "detector_sweep_start"}, {"frame_count", frames}, {"file_path_list", paths},
                  {"scan_id", scan_id}, {"scan_type", "sweep"}};
    if (!fcs.is_null()) m["frame_count_start"] = fcs;
    if (!fce.is_null()) m["frame_count_end"] = fce;
    return m;
}

Value command(const std::string& type) { return Map{{"type", type}}; }

}  // namespace

// The whole road: two files, two acknowledging mergers, the user callbacks;
// every output receives the frames as written; the requester is answered.
TEST(SensorNode, FollowsAScanThroughAcknowledgingMergers) {
    Home home;
    auto files = two_detectors();
    home.write(files, "true", std::string("callback:\n  dirpath: ") + TRACE_CALLBACKS_DIR + "\n");
    const std::string trace = home.file("trace.txt");
    Sink s1, s2;
    int in1 = kel_test::free_port(), in2 = kel_test::free_port();
    ChildProcess m1(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "m1", "-i", addr(in1), "-o", addr(s1.port())});
    ChildProcess m2(kel_test::bin("kel_run"), {"AlignWorkerStopRunAck", "-n", "m2", "-i", addr(in2), "-o", addr(s2.port())});
    auto writer = held_writer(home, files, 4);
    Node node(home, {in1, in2}, {"-b", "2"}, {{"KEL_CALLBACK_TRACE", trace}});
    auto a = requester(node), b = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*a, sweep(home.paths(files), 4, 5, 1, 1), writer.get()));

    for (Sink* s : {&s1, &s2}) {
        auto got = s->until_stop(false);  // the merger itself acknowledges
        EXPECT_EQ(summaries(got), (std::vector<std::string>{"start", "collect 0", "collect 1", "collect 1", "collect 2",
                                                             "collect 2", "collect 3", "stop"}));
        if (got.size() != 8) continue;
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t k = 0; k < files.size(); ++k) {
                EXPECT_EQ(got[2 + i].at(files[k].docname).as_array(), written(files, k, i));
            }
        }
        EXPECT_EQ(got.back().get("callback_checked"), Value(true)) << "collect_stop's key travels with the stop";
        EXPECT_EQ(got.back().get("scan_id"), Value(5));
    }
    ASSERT_TRUE(node.proc->wait_for_error("swm autoroi after output_ack", 20s)) << node.proc->err();
    EXPECT_EQ(kel_test::occurrences(node.proc->err(), "recv finish ack \"stream end ack\""), 2u) << node.proc->err();
    EXPECT_EQ(kel_test::read_file(trace),
              "collect_start \"detector_scan_start\"\ncollect_collect 1\ncollect_collect 2\ncollect_stop\n");

    b->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*a), "kel_forward_stop_ok");
    b->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*b), "gui_scan_start_ok") << "the sender of swmr_scan_stop got no reply before this one";
    EXPECT_NE(node.proc->out().find("autoroi receive: detector_sweep_start"), std::string::npos);
}

// A second sweep stops the running reader and waits for its stop before the
// new reader sends; only the latest requester is answered.
TEST(SensorNode, RestartEndsTheHeldReaderBeforeTheNextStarts) {
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    home.write(files);
    auto writer = held_writer(home, files, 6, {"--hold-after", "2"});
    Sink sink;
    Node node(home, {sink.port()});
    auto a = requester(node), b = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*a, sweep(home.paths(files), 6, 1), writer.get()));
    std::vector<Value> got;
    auto take = [&](std::size_t n) {
        while (got.size() < n) {
            auto r = sink.next();
            if (!r) return false;
            got.push_back(r->record);
            if (r->record.get("type") == Value("detector_scan_stop")) sink.ack(r->identity);
        }
        return true;
    };
    ASSERT_TRUE(take(3)) << node.proc->err();  // start, two frames; the writer holds
    home.write(files);  // scan 2 has files of its own
    auto second = held_writer(home, files, 6, {"--hold-after", "2"});
    ASSERT_NO_FATAL_FAILURE(node.sweep(*b, sweep(home.paths(files), 6, 2), second.get()));
    ASSERT_TRUE(take(7)) << node.proc->err();  // scan 1: stop; scan 2: start, two frames
    a->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*b), "kel_forward_stop_ok");
    a->send_dumps(command("gui_scan_stop"));
    EXPECT_EQ(reply(*a), "gui_scan_stop_ok") << "the first requester got nothing before";
    ASSERT_TRUE(take(8)) << node.proc->err();  // scan 2: stop
    std::vector<std::string> seen;
    for (const Value& r : got) seen.push_back(kel::repr(r.get("scan_id")) + " " + summary(r));
    EXPECT_EQ(seen, (std::vector<std::string>{"1 start", "1 collect 0", "1 collect 1", "1 stop", "2 start",
                                              "2 collect 0", "2 collect 1", "2 stop"}));
    EXPECT_NE(node.proc->out().find("!!!! h5 file read process alive"), std::string::npos);
}

// Files that the detector makes only after the sweep started, and a detector
// that stops early: the reader waits for the files, sends what was written,
// and gui_scan_stop ends the scan.
TEST(SensorNode, FollowsLateFilesAndIsStoppedWhenTheDetectorStopsEarly) {
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    home.write(files);
    auto writer = held_writer(home, files, 2);
    Sink sink;
    Node node(home, {sink.port()});
    auto w = requester(node);
    w->send_dumps(sweep(home.paths(files), 4, 3));
    auto start = sink.next();
    ASSERT_TRUE(start.has_value()) << node.proc->err();
    EXPECT_EQ(summary(start->record), "start");
    let_go(*writer);  // the files appear now, with two of the four frames
    for (std::size_t i = 0; i < 2; ++i) {
        auto r = sink.next();
        ASSERT_TRUE(r.has_value()) << node.proc->err();
        EXPECT_EQ(r->record.at("eiger").as_array(), written(files, 0, i));
    }
    ASSERT_TRUE(writer->wait(20s).has_value()) << "the detector stopped after two frames";
    w->send_dumps(command("gui_scan_stop"));
    EXPECT_EQ(reply(*w), "gui_scan_stop_ok");
    EXPECT_EQ(summaries(sink.until_stop()), (std::vector<std::string>{"stop"}));
    EXPECT_NE(node.proc->out().find("!!!! h5 file read process alive"), std::string::npos);
}

// Scan 1 wrote P; scan 2's sweep names P again and the detector rewrites it
// after the sweep was received: the reader waits for the new P (saying so
// once), and the outputs get scan 2's frames, never scan 1's.
TEST(SensorNode, AFileLeftByAnEarlierScanIsReadOnlyOnceWrittenAnew) {
    constexpr int kScan = 600;
    // Scan 2's frame i is the writer's frame kFirst + i; the pattern repeats
    // every 250 frames, so no frame of scan 2 equals the same frame of scan 1.
    constexpr std::size_t kFirst = 7;
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    home.write(files);
    const Value paths = home.paths(files);
    const std::string path = home.data_file(files[0]);
    Sink sink;
    Node node(home, {sink.port()});
    auto req = requester(node), other = requester(node);

    auto first = held_writer(home, files, kScan);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*req, sweep(paths, kScan, 1), first.get()));
    auto scan1 = sink.until_stop();
    ASSERT_EQ(scan1.size(), static_cast<std::size_t>(kScan + 2)) << ::testing::PrintToString(summaries(scan1));
    EXPECT_EQ(scan1[kScan].at("eiger").as_array(), written(files, 0, kScan - 1));
    EXPECT_EQ(first->wait(20s), 0) << first->err();
    ASSERT_TRUE(node.proc->wait_for_error("swm autoroi after output_ack", 20s)) << node.proc->err();
    other->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
    ASSERT_TRUE(kel_test::wait_until_older_than_now(path));

    auto again = held_writer(home, files, kScan, {"--replace", "--first-frame", std::to_string(kFirst)});
    ASSERT_NO_FATAL_FAILURE(node.sweep(*req, sweep(paths, kScan, 2)));
    const std::string waiting = "SWMR reader: '" + path +
                                "' was last changed before this sweep started; waiting for it to be written anew";
    ASSERT_TRUE(node.proc->wait_for_error(waiting, 60s)) << node.proc->err();
    let_go(*again);
    auto scan2 = sink.until_stop();
    ASSERT_EQ(scan2.size(), static_cast<std::size_t>(kScan + 2)) << ::testing::PrintToString(summaries(scan2));
    EXPECT_EQ(summary(scan2.front()), "start");
    EXPECT_EQ(summary(scan2.back()), "stop");
    std::size_t as_scan2 = 0, as_scan1 = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kScan); ++i) {
        const Value& m = scan2[1 + i];
        EXPECT_EQ(m.get("scan_id"), Value(2));
        const kel::NdArray& frame = m.at("eiger").as_array();
        if (frame == written(files, 0, kFirst + i)) ++as_scan2;
        if (frame == written(files, 0, i)) ++as_scan1;
    }
    EXPECT_EQ(as_scan2, static_cast<std::size_t>(kScan)) << "every frame is the rewritten file's";
    EXPECT_EQ(as_scan1, 0u) << "no frame is the earlier scan's";
    EXPECT_EQ(again->wait(20s), 0) << again->err();
    EXPECT_EQ(kel_test::occurrences(node.proc->err(), waiting), 1u) << node.proc->err();
    ASSERT_TRUE(node.proc->wait_for_error("swm autoroi after output_ack", 20s)) << node.proc->err();
    other->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
}

// Commands before any sweep, and input the node cannot use: each is answered
// as far as it can be or logged, and the node goes on serving.
TEST(SensorNode, SurvivesBadInputAndCommandsBeforeASweep) {
    Home home;
    home.write({one_detector()});
    Node node(home, {kel_test::free_port()});
    auto w = requester(node);
    w->send_dumps(command("gui_scan_stop"));
    EXPECT_EQ(reply(*w), "gui_scan_stop_ok");
    w->send_dumps(command("swmr_scan_stop"));  // nobody to answer yet
    w->send(std::string("\xff\x00 not a record", 15));
    w->send_dumps(Map{{"no_type", 1}});
    w->send_dumps(Map{{"type", "detector_sweep_start"}, {"file_path_list", List{}}});  // no frame_count
    w->send_dumps(Map{{"type", "detector_sweep_start"}, {"frame_count", 2},
                      {"file_path_list", List{"a.h5", "b.h5"}}});  // one configured file for two paths
    w->send_dumps(Map{{"type", 5}});
    w->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*w), "gui_scan_start_ok") << node.proc->err();
    // Extra frames before the payload: the last frame is the command.
    w->send("extra", ZMQ_SNDMORE);
    w->send(kel::encode_string(command("gui_scan_stop")));
    EXPECT_EQ(reply(*w), "gui_scan_stop_ok");

    const std::string err = node.proc->err();
    for (const char* line : {"WARNING", "nobody to answer", "undecodable command", "a command without a type",
                             "autoroi detector_sweep_start: ", "detector.scan.files holds 1 entries for 2 files"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    EXPECT_NE(node.proc->out().find("autoroi receive: 5"), std::string::npos);
    EXPECT_FALSE(node.proc->wait(0ms).has_value()) << "the node keeps running";
}

// gui_scan_start sets the next reader's batch (null leaves it); a batch that
// is no whole number of 1 or more is refused in the reply and leaves it too;
// the callback module without collect_stop is not used.
TEST(SensorNode, BatchFollowsGuiScanStart) {
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    const std::string callbacks = std::string("callback:\n  dirpath: ") + INCOMPLETE_CALLBACKS_DIR + "\n";
    home.write(files, "", callbacks);
    Sink sink;
    Node node(home, {sink.port()});
    auto w = requester(node);
    // Each scan's detector writes files of its own once the node has the sweep.
    auto scan = [&](int scan_id) {
        home.write(files, "", callbacks);
        auto writer = held_writer(home, files, 6);
        node.sweep(*w, sweep(home.paths(files), 6, scan_id), writer.get());
        return summaries(sink.until_stop());
    };
    const std::vector<std::string> in_threes{"start",     "collect 0", "collect 0", "collect 0",
                                             "collect 1", "collect 1", "collect 1", "stop"};
    w->send_dumps(Map{{"type", "gui_scan_start"}, {"batch", 3}});
    EXPECT_EQ(reply(*w), "gui_scan_start_ok");
    EXPECT_EQ(scan(1), in_threes);
    w->send_dumps(Map{{"type", "gui_scan_start"}, {"batch", nullptr}});
    EXPECT_EQ(reply(*w), "gui_scan_start_ok");
    EXPECT_EQ(scan(2), in_threes);
    w->send_dumps(Map{{"type", "gui_scan_start"}, {"batch", 0}});
    EXPECT_EQ(reply(*w), "gui_scan_start_error: batch 0 is not a whole number of 1 or more; batch stays 3");
    EXPECT_EQ(scan(3), in_threes);
    w->send_dumps(Map{{"type", "gui_scan_start"}, {"batch", 2.0}});
    EXPECT_EQ(reply(*w), "gui_scan_start_ok");
    EXPECT_EQ(scan(4), (std::vector<std::string>{"start", "collect 0", "collect 0", "collect 1",
                                                                       "collect 1", "collect 2", "collect 2", "stop"}));
    EXPECT_EQ(kel_test::occurrences(node.proc->out(), "kel callback start_collect_stop not exist"), 1u) << node.proc->out();
}

// Every batch that is no whole number of 1 or more gets an error reply
// naming it, and the node's batch stays as it was.
struct BatchCase {
    const char* name;
    Value batch;
    const char* shown;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }
class RefusedBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(RefusedBatch, IsAnsweredWithTheReason) {
    Home home;
    home.write({one_detector()});
    Node node(home, {kel_test::free_port()}, {"-b", "4"});
    auto w = requester(node);
    w->send_dumps(Map{{"type", "gui_scan_start"}, {"batch", GetParam().batch}});
    EXPECT_EQ(reply(*w), std::string("gui_scan_start_error: batch ") + GetParam().shown +
                             " is not a whole number of 1 or more; batch stays 4");
    EXPECT_NE(node.proc->err().find("ERROR"), std::string::npos) << node.proc->err();
}

INSTANTIATE_TEST_SUITE_P(SensorNode, RefusedBatch,
                         ::testing::Values(BatchCase{"zero", 0, "0"}, BatchCase{"negative", -2, "-2"},
                                           BatchCase{"fraction", 2.5, "2.5"}, BatchCase{"text", "3", "\"3\""},
                                           BatchCase{"bool", true, "true"}, BatchCase{"list", List{3}, "[3]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM: the running reader sends its stop, and the program ends with 0.
TEST(SensorNode, SigtermStopsTheReadersAndExitsZero) {
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    home.write(files);
    auto writer = held_writer(home, files, 4, {"--hold-after", "1"});
    Sink sink;
    Node node(home, {sink.port()});
    auto w = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*w, sweep(home.paths(files), 4, 9), writer.get()));
    for (const char* expected : {"start", "collect 0"}) {
        auto r = sink.next();
        ASSERT_TRUE(r.has_value()) << node.proc->err();
        EXPECT_EQ(summary(r->record), expected);
    }
    ::kill(node.proc->pid(), SIGTERM);
    EXPECT_EQ(summaries(sink.until_stop()), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(node.proc->wait(20s), 0) << node.proc->err();
}

// SIGTERM while the output is a paused process (SIGSTOP, ZeroMQ's default
// queues) that holds up the reader: the exit waits for it until the one
// bound fixed at the signal (KEL_EXIT_FLUSH_MS), never a shorter grace of
// its own. Resumed well within the bound, it gets the scan whole (what was
// read, then the stop) and answers the stop, and the program ends with no
// ERROR; never resumed, the program ends at the bound with one ERROR line
// counting what the output did not get.
struct ExitRow {
    const char* name;
    bool resumed;
};
void PrintTo(const ExitRow& r, std::ostream* os) { *os << r.name; }
class ExitBehindAPausedOutput : public ::testing::TestWithParam<ExitRow> {};

TEST_P(ExitBehindAPausedOutput, WaitsTheOneExitBound) {
    constexpr int kScan = 300;  // 32 KiB frames: far more than the kernel buffers hold
    Home home;
    const std::vector<Detector> files{{"eiger", "/entry/data/data", "128x128", "<u2", {128, 128}}};
    home.write(files);
    auto writer = held_writer(home, files, kScan);
    kel_test::ConsumerPeer sink({.stop_after = 1, .rcvbuf = 64 * 1024, .ack = true});
    Node node(home, {sink.port()}, {},
              {{"KEL_PEER_WAIT_MS", "300"},
               // ample for a resumed output; one never resumed costs it whole
               {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(GetParam().resumed ? 8000ms : 3000ms)}});
    auto req = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*req, sweep(home.paths(files), kScan, 5), writer.get()));
    ASSERT_TRUE(sink.wait_stopped(60s)) << node.proc->err();
    const std::string output = "output tcp://127.0.0.1:" + std::to_string(sink.port());
    ASSERT_TRUE(node.proc->wait_for_error(output + " is connected but has taken nothing", 60s)) << node.proc->err();

    ::kill(node.proc->pid(), SIGTERM);
    if (GetParam().resumed) {
        // Well past any grace shorter than the bound, well within the bound.
        std::this_thread::sleep_for(2s);
        sink.resume();
    }
    EXPECT_EQ(node.proc->wait(60s), 0) << node.proc->err();
    const std::string err = node.proc->err();
    std::vector<std::string> errors;
    for (const std::string& line : kel_test::lines_of(err)) {
        if (line.find(" ERROR ") != std::string::npos) errors.push_back(line);
    }
    if (!GetParam().resumed) {
        ASSERT_EQ(errors.size(), 1u) << err;
        const std::string named = output + " abandoned by the node's end (";
        EXPECT_NE(errors[0].find(named), std::string::npos) << errors[0];
        std::smatch count;
        ASSERT_TRUE(std::regex_search(errors[0], count, std::regex("given up for scan 5: ([0-9]+) messages it did not get")))
            << errors[0];
        EXPECT_GT(std::stoul(count[1]), 0u) << errors[0];
        sink.kill();
        return;
    }
    EXPECT_TRUE(errors.empty()) << err;
    ASSERT_TRUE(sink.wait_until([](const auto& r) { return !r.empty() && summary(r.back()) == "stop"; }, 60s))
        << node.proc->err();
    const std::vector<std::string> got = summaries(sink.records());
    ASSERT_GE(got.size(), 3u);
    std::vector<std::string> expected{"start"};
    for (std::size_t i = 0; i + 2 < got.size(); ++i) expected.push_back("collect " + std::to_string(i));
    expected.push_back("stop");
    EXPECT_EQ(got, expected) << "the scan in order, once, then its stop";
    EXPECT_NE(err.find("recv finish ack"), std::string::npos) << "the resumed output answered the stop\n" << err;
}

INSTANTIATE_TEST_SUITE_P(SensorNode, ExitBehindAPausedOutput,
                         ::testing::Values(ExitRow{"resumed_within_the_bound", true},
                                           ExitRow{"never_resumed", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* error;
};
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, IsRefusedBeforeAnythingIsBound) {
    Home home;
    ChildProcess p(kel_test::bin("sensorNode"), GetParam().args, home.env());
    EXPECT_EQ(p.wait(20s), GetParam().status);
    EXPECT_NE(p.err().find(GetParam().error), std::string::npos) << p.err();
    EXPECT_EQ(p.out().find("sensorNode_autoroi"), std::string::npos) << "no start-up line";
}

INSTANTIATE_TEST_SUITE_P(
    SensorNode, CommandLine,
    ::testing::Values(
        CommandLineCase{"no_outputs", {"-i", "127.0.0.1"}, 2, "the following arguments are required: -o/--outputs"},
        CommandLineCase{"output_without_port", {"-i", "127.0.0.1", "-o", "127.0.0.1"}, 2, "-o/--outputs"},
        CommandLineCase{"output_with_filter", {"-i", "127.0.0.1", "-o", "127.0.0.1:5:['a']"}, 2, "-o/--outputs"},
        CommandLineCase{"port_not_integer", {"-i", "127.0.0.1", "-o", "127.0.0.1:x"}, 2, "-o/--outputs"},
        CommandLineCase{"bad_log_level", {"-i", "127.0.0.1", "-o", "127.0.0.1:5", "--log-level", "debug"}, 2,
                        "invalid choice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SensorNode, PortInUseEndsAfterTheStartLine) {
    Home home;
    Sink taken;
    ChildProcess p(kel_test::bin("sensorNode"),
                   {"-i", "127.0.0.1", "-p", std::to_string(taken.port()), "-o", "127.0.0.1:5", "127.0.0.1:6"},
                   home.env());
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(p.out().find("sensorNode_autoroi ip: 127.0.0.1 port:" + std::to_string(taken.port()) +
                           " name: sensorNode outputs: [[\"127.0.0.1\", 5], [\"127.0.0.1\", 6]]"),
              std::string::npos)
        << p.out();
}

namespace {

// Frames large enough that a scan of 300 is far more than the kernel's
// buffers hold: draining it to a slow output takes several peer waits.
Detector large_detector() { return {"eiger", "/entry/data/data", "128x128", "<u2", {128, 128}}; }

std::vector<std::string> expected_scan(const std::string& scan_id, int frames) {
    std::vector<std::string> out{scan_id + " start"};
    for (int i = 0; i < frames; ++i) out.push_back(scan_id + " collect " + std::to_string(i));
    out.push_back(scan_id + " stop");
    return out;
}

constexpr int kFrames = 300;

// A node following a scan of kFrames large frames into a slow output, with
// the peer wait given.
struct Behind {
    Behind(int stop_after, const std::string& peer_wait_ms)
        : files{large_detector()},
          sink(stop_after),
          node((home.write(files), home), {sink.port()}, {}, {{"KEL_PEER_WAIT_MS", peer_wait_ms}}) {
        writer = held_writer(home, files, kFrames);
    }
    Home home;
    std::vector<Detector> files;
    SlowSink sink;
    Node node;
    std::unique_ptr<ChildProcess> writer;
};

}  // namespace

// An output that reads 25 messages a second gets every frame and the stop,
// in order and once, although draining takes many times the peer wait; one
// that stops reading while connected is held for (a WARNING names it) until
// gui_scan_stop abandons it, with one ERROR line naming it, the scan and
// what it did not get. The node answers commands throughout, the requester
// learns whether the scan was whole, and SIGTERM ends the node.
struct SlowOutputCase {
    const char* name;
    int stop_after;  // messages the output reads; -1: all
};
void PrintTo(const SlowOutputCase& c, std::ostream* os) { *os << c.name; }
class SlowOutput : public ::testing::TestWithParam<SlowOutputCase> {};

TEST_P(SlowOutput, GetsTheWholeScanOrIsNamed) {
    const bool stuck = GetParam().stop_after >= 0;
    Behind rig(GetParam().stop_after, "3000");
    auto& [home, files, sink, node, writer] = rig;
    auto req = requester(node), gui = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*req, sweep(home.paths(files), kFrames, 7), writer.get()));

    ASSERT_TRUE(sink.wait_count(stuck ? GetParam().stop_after : 50)) << node.proc->err();
    gui->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*gui), "gui_scan_start_ok") << "answered while the output is behind";
    const std::string output = "output tcp://127.0.0.1:" + std::to_string(sink.port());
    const std::string given_up = output + " abandoned by the stop";
    if (stuck) {
        ASSERT_TRUE(node.proc->wait_for_error(output + " is connected but has taken nothing for 3000 ms", 60s))
            << node.proc->err();
        EXPECT_EQ(node.proc->err().find("ERROR"), std::string::npos) << "a connected output is not given up\n"
                                                                      << node.proc->err();
        gui->send_dumps(command("gui_scan_stop"));
        EXPECT_EQ(reply(*gui), "gui_scan_stop_ok");
        ASSERT_TRUE(node.proc->wait_for_error(given_up, 60s)) << node.proc->err();
        EXPECT_EQ(kel_test::occurrences(node.proc->err(), given_up), 1u) << node.proc->err();
        std::smatch lost;
        const std::string err = node.proc->err();
        ASSERT_TRUE(std::regex_search(err, lost, std::regex("given up for scan 7: ([0-9]+) messages it did not get")))
            << err;
        // What it was handed but did not take, and the stop: no more than
        // the whole scan beyond what it read.
        const int not_got = std::stoi(lost[1]);
        EXPECT_GT(not_got, 0);
        EXPECT_LE(not_got, kFrames + 2 - GetParam().stop_after);
        gui->send_dumps(command("gui_scan_start"));
        EXPECT_EQ(reply(*gui), "gui_scan_start_ok") << "answered after the output was given up";
        ASSERT_TRUE(node.proc->wait_for_error("swm autoroi after output_ack", 60s)) << node.proc->err();
        gui->send_dumps(command("swmr_scan_stop"));
        auto answer = reply(*req);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->rfind("kel_forward_stop_error: ", 0), 0u) << *answer;
        EXPECT_NE(answer->find(given_up), std::string::npos) << *answer;
    } else {
        ASSERT_TRUE(sink.wait_seen("7 stop", 120s)) << node.proc->err();
        EXPECT_EQ(sink.seen(), expected_scan("7", kFrames));
        ASSERT_TRUE(node.proc->wait_for_error("recv finish ack \"stream end ack\"", 60s)) << node.proc->err();
        gui->send_dumps(command("swmr_scan_stop"));
        EXPECT_EQ(reply(*req), "kel_forward_stop_ok");
        EXPECT_EQ(node.proc->err().find("ERROR"), std::string::npos) << node.proc->err();
    }
    ::kill(node.proc->pid(), SIGTERM);
    EXPECT_EQ(node.proc->wait(20s), 0) << node.proc->err();
}

INSTANTIATE_TEST_SUITE_P(SensorNode, SlowOutput,
                         ::testing::Values(SlowOutputCase{"slow", -1}, SlowOutputCase{"stuck", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A restart while the output is far behind: the command loop answers at once
// (the peer wait is a minute); the old scan's stop goes out before the new
// start while the output takes messages, and the restart abandons an output
// that takes nothing within about a second. SIGTERM then ends the
// node although its newest reader waits on the stuck output.
struct RestartCase {
    const char* name;
    int stop_after;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }
class RestartBehind : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartBehind, AnswersAtOnce) {
    const bool stuck = GetParam().stop_after >= 0;
    Behind rig(GetParam().stop_after, "60000");
    auto& [home, files, sink, node, writer] = rig;
    auto a = requester(node), b = requester(node), gui = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*a, sweep(home.paths(files), kFrames, 1), writer.get()));
    ASSERT_TRUE(sink.wait_count(stuck ? GetParam().stop_after : 30)) << node.proc->err();

    home.write(files);  // scan 2 has files of its own
    auto second = held_writer(home, files, 3);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*b, sweep(home.paths(files), 3, 2), second.get()));
    gui->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*gui, 10s), "gui_scan_start_ok") << "the restart did not hold the command loop";

    if (stuck) {
        ASSERT_TRUE(node.proc->wait_for_error("given up for scan 1: ", 10s)) << node.proc->err();
        EXPECT_NE(node.proc->err().find("abandoned by the restart"), std::string::npos) << node.proc->err();
        ::kill(node.proc->pid(), SIGTERM);
        EXPECT_EQ(node.proc->wait(10s), 0) << "SIGTERM ends the reader that waits on the stuck output\n"
                                           << node.proc->err();
        return;
    }
    ASSERT_TRUE(sink.wait_seen("2 stop", 120s)) << node.proc->err();
    std::vector<std::string> seen = sink.seen();
    auto first_stop = std::find(seen.begin(), seen.end(), "1 stop");
    ASSERT_NE(first_stop, seen.end()) << ::testing::PrintToString(seen) << node.proc->err();
    std::vector<std::string> scan1(seen.begin(), first_stop + 1);
    std::vector<std::string> scan2(first_stop + 1, seen.end());
    EXPECT_EQ(scan2, expected_scan("2", 3));
    auto expected1 = expected_scan("1", static_cast<int>(scan1.size()) - 2);
    EXPECT_EQ(scan1, expected1) << "the old scan's frames in order, then its stop";
    EXPECT_EQ(node.proc->err().find("ERROR"), std::string::npos) << node.proc->err();
    EXPECT_EQ(node.proc->err().find("no finish ack"), std::string::npos) << node.proc->err();
    gui->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*b), "kel_forward_stop_ok");
}

INSTANTIATE_TEST_SUITE_P(SensorNode, RestartBehind,
                         ::testing::Values(RestartCase{"slow", -1}, RestartCase{"stuck", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the reader cannot read: the outputs get the start and the stop, and
// the requester is told why the scan is not whole.
TEST(SensorNode, AFailedReaderIsReportedToTheRequester) {
    Home home;
    auto files = std::vector<Detector>{one_detector()};
    home.write(files);
    const std::string path = home.data_file(files[0]);
    Sink sink;
    Node node(home, {sink.port()});
    auto req = requester(node), other = requester(node);
    ASSERT_NO_FATAL_FAILURE(node.sweep(*req, sweep(home.paths(files), 4, 3)));
    {
        // Made aside and moved into place whole, after the sweep.
        const std::string aside = path + ".making";
        {
            kel::h5::File file(aside, kel::h5::Mode::Create);
            kel::h5::write_scalar(file.id(), files[0].dataset, Value(5));
        }
        std::filesystem::rename(aside, path);
    }
    EXPECT_EQ(summaries(sink.until_stop()), (std::vector<std::string>{"start", "stop"}));
    ASSERT_TRUE(node.proc->wait_for_error("swm autoroi after output_ack", 20s)) << node.proc->err();
    other->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*req), "kel_forward_stop_error: dataset '" + files[0].dataset + "' of '" + path +
                               "' is a scalar and holds no frames");

    // A sweep whose reader cannot even be made is answered the same way.
    ASSERT_NO_FATAL_FAILURE(
        node.sweep(*req, Map{{"type", "detector_sweep_start"}, {"frame_count", 2}, {"file_path_list", List{"a", "b"}}}));
    other->send_dumps(command("swmr_scan_stop"));
    EXPECT_EQ(reply(*req), "kel_forward_stop_error: detector.scan.files holds 1 entries for 2 files");
}

// A SIGTERM that lands inside the node's receive of a command (its first
// frame or the rest, an extra frame before the payload among them) or its
// reply (either frame): the command is still answered, and the node ends
// with status 0.
class SensorNodeSignalInCall : public ::testing::TestWithParam<kel_test::SignalInCall> {};

TEST_P(SensorNodeSignalInCall, OnlyStartsTheExitAndTheCommandIsAnswered) {
    const kel_test::SignalInCall& where = GetParam();
    Home home;
    home.write({one_detector()});
    Node node(home, {kel_test::free_port()}, {}, kel_test::signal_in_call_env(where));
    auto w = requester(node);
    w->send("extra", ZMQ_SNDMORE);
    w->send_dumps(command("gui_scan_start"));
    EXPECT_EQ(reply(*w, 60s), "gui_scan_start_ok") << node.proc->err();
    EXPECT_EQ(node.proc->wait(60s), 0) << node.proc->err();
    const std::string err = node.proc->err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string(where.call)), std::string::npos) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(SensorNode, SensorNodeSignalInCall, ::testing::ValuesIn(kel_test::command_landings()),
                         [](const auto& info) { return kel_test::landing_name(info.param); });
