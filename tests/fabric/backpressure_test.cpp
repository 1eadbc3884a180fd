// Mergers behind slow, stuck and running-ahead peers, each merger kind run as
// operators run it (kel_run, kel_fabric) over real sockets: an input running
// ahead is read at once (its stop acknowledged, its stop_force acted on); a
// slow output gets every message and the stop, in order, once; slow is not
// dead: a consumer that is slow, paused or stalled while connected is never
// given up by a timer; one without connection for the wait is given up with
// one ERROR line, and nothing more of that scan reaches its address.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>

#include "kel/fabric.hpp"
#include "merger_process.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/closing_listener.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/outq_pause.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

using namespace std::chrono_literals;
using kel::Map;
using kel::Value;
using kel::Worker;
using kel_test::ChildProcess;
using namespace merger_process;

namespace {

const std::vector<std::string> kKinds = {"AlignWorkerRun", "AlignWorkerStopRun", "AlignWorkerStopRunAck", "kel_fabric"};

// A command to a dynamic merger's control endpoint, and its reply.
std::optional<Value> ask(int control, const Value& command) {
    Worker req(kel::REQ, "127.0.0.1", control, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
    req.send_dumps(command);
    if (!req.poll_in(60000)) return std::nullopt;
    return req.recv_loads();
}

Value endpoint(const char* type, int port) { return Map{{"type", type}, {"ip", "127.0.0.1"}, {"port", port}}; }

}  // namespace

// Input 1 sends its whole scan, input 0 then runs 30 collects ahead of it and
// sends its stop. Input 1 keeps talking (messages of no merged kind), so the
// merger is never idle: the ack must come from reading input 0 at once.
TEST(MergerBackpressure, AStopRunningAheadIsAcknowledgedInTheCycleThatReadsIt) {
    auto sink = sink_of();
    Merger merger("AlignWorkerStopRunAck", 2, {static_cast<int>(sink->port.as_int())});
    auto a = merger.sender(0), b = merger.sender(1);
    b->send_dumps(record("detector_scan_start", 7, 0));
    b->send_dumps(record("detector_scan_collect", 7, 1));
    b->send_dumps(record("detector_scan_stop", 7, 2));
    ASSERT_TRUE(b->poll_in(60000)) << merger.process->err();
    EXPECT_EQ(b->recv_loads(), Value("stream end ack"));
    a->send_dumps(record("detector_scan_start", 7, 0));
    for (int n = 1; n <= 30; ++n) a->send_dumps(record("detector_scan_collect", 7, n));
    a->send_dumps(record("detector_scan_stop", 7, 31));
    bool acked = false;
    for (int beat = 0; beat < 3000 && !acked; ++beat) {
        b->send_dumps(record("keepalive", 7, beat));
        acked = a->poll_in(20);
    }
    ASSERT_TRUE(acked) << "no ack for the stop of the input running ahead";
    EXPECT_EQ(a->recv_loads(), Value("stream end ack"));
}

// Both inputs start, input 0 sends 20 collects and a stop_force; input 1 keeps
// talking about the same scan. The stop reaches the output.
TEST(MergerBackpressure, AStopForceRunningAheadReachesTheOutput) {
    auto sink = sink_of();
    Merger merger("AlignWorkerStopRun", 2, {static_cast<int>(sink->port.as_int())});
    auto a = merger.sender(0), b = merger.sender(1);
    a->send_dumps(record("detector_scan_start", 7, 0));
    b->send_dumps(record("detector_scan_start", 7, 0));
    auto first = receive(*sink);
    ASSERT_TRUE(first) << merger.process->err();
    EXPECT_EQ(first->get("type"), Value("detector_scan_start"));
    for (int n = 1; n <= 20; ++n) a->send_dumps(record("detector_scan_collect", 7, n));
    a->send_dumps(Map{{"type", "stop_force"}, {"scan_id", 7}});
    std::optional<Value> stop;
    for (int beat = 0; beat < 3000 && !stop; ++beat) {
        b->send_dumps(record("keepalive", 7, beat));
        if (sink->poll_in(20)) stop = receive(*sink, 0);
    }
    ASSERT_TRUE(stop) << "the stop never reached the output";
    EXPECT_EQ(stop->get("type"), Value("detector_scan_stop"));
    EXPECT_EQ(stop->get("scan_id"), Value(7));
}

class MergerKind : public ::testing::TestWithParam<std::string> {};

// A consumer taking about 25 messages a second through a queue of 10 gets a
// scan of 300 frames whole (12 s, many times the peer wait): every record and
// the stop, in order, once.
TEST_P(MergerKind, ASlowConsumerGetsEveryMessageAndTheStopInOrder) {
    constexpr int kCollects = 300;
    auto sink = sink_of(10);
    Merger merger(GetParam(), 1, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(1000ms)}});
    auto sender = merger.sender(0);
    sender->send_dumps(record("detector_scan_start", 7, 0, 1024));
    for (int n = 1; n <= kCollects; ++n) sender->send_dumps(record("detector_scan_collect", 7, n, 1024));
    sender->send_dumps(record("detector_scan_stop", 7, kCollects + 1, 1024));
    int expected = 0;
    while (expected <= kCollects + 1) {
        auto r = receive(*sink);
        ASSERT_TRUE(r) << "record " << expected << " never came\n" << merger.process->err();
        ASSERT_EQ(r->get("n"), Value(expected)) << "out of order or twice";
        ++expected;
        std::this_thread::sleep_for(40ms);  // the consumer is slow
    }
    EXPECT_FALSE(sink->poll_in(200)) << "more records than were sent";
    if (GetParam() == "AlignWorkerStopRunAck") {
        ASSERT_TRUE(sender->poll_in(60000));
        EXPECT_EQ(sender->recv_loads(), Value("stream end ack"));
    }
}

// One output's consumer is connected but stops reading. Slow is not dead: it
// is waited for (one WARNING names it, the scan and what is held), never
// given up by a timer, while the other output gets everything and the merger
// goes on serving. Once its connection is gone for the wait, one ERROR line
// gives it up with the count of what it did not get; a consumer that then
// binds its address gets the next scan whole and nothing of the given-up one.
TEST_P(MergerKind, AConnectedOutputThatTakesNothingIsWaitedForAndGivenUpOnlyWithoutConnection) {
    constexpr int kCollects = 300;
    auto live = sink_of();
    auto stuck = std::make_unique<Worker>(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false, nullptr, std::nullopt,
                                          Worker::Options{{ZMQ_RCVHWM, 1}, {ZMQ_RCVBUF, 65536}, {ZMQ_LINGER, 0}});
    const int stuck_port = static_cast<int>(stuck->port.as_int());
    Merger merger(GetParam(), 1, {static_cast<int>(live->port.as_int()), stuck_port},
                  {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(1000ms)}});
    auto sender = merger.sender(0);
    auto scan = [&](int id, int collects) {
        sender->send_dumps(record("detector_scan_start", id, 0, 65536));
        for (int n = 1; n <= collects; ++n) sender->send_dumps(record("detector_scan_collect", id, n, 65536));
        sender->send_dumps(record("detector_scan_stop", id, collects + 1, 65536));
        for (int expected = 0; expected <= collects + 1; ++expected) {
            auto r = receive(*live);
            ASSERT_TRUE(r) << "record " << expected << " of scan " << id << " never came\n" << merger.process->err();
            ASSERT_EQ(r->get("n"), Value(expected));
        }
    };
    scan(7, kCollects);
    const std::string who = "output 127.0.0.1:" + std::to_string(stuck_port);
    ASSERT_TRUE(merger.process->wait_for_error(who + " is connected but has taken nothing", 60s))
        << merger.process->err();
    std::this_thread::sleep_for(kel_test::scaled(3000ms));  // three waits: no timer gives it up
    EXPECT_EQ(merger.process->err().find("given up"), std::string::npos) << merger.process->err();
    // the merger still serves: the stop is acknowledged, the control endpoint answers
    if (GetParam() == "AlignWorkerStopRunAck") {
        ASSERT_TRUE(sender->poll_in(60000));
        EXPECT_EQ(sender->recv_loads(), Value("stream end ack"));
    }
    if (GetParam() == "kel_fabric") {
        Worker req(kel::REQ, "127.0.0.1", merger.control, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
        req.send_dumps(Map{{"type", "status"}});
        ASSERT_TRUE(req.poll_in(60000));
        EXPECT_EQ(req.recv_loads().get("status"), Value("success"));
    }
    // Its process ends: no connection; after the wait it is given up.
    stuck.reset();
    const std::regex gone(who + " had no connection for [0-9]+ ms; given up for scan 7: ([0-9]+) messages it did "
                                "not get");
    ASSERT_TRUE(merger.process->wait_for_error("given up for scan 7", 60s)) << merger.process->err();
    std::smatch m;
    const std::string err = merger.process->err();
    ASSERT_TRUE(std::regex_search(err, m, gone)) << err;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_LE(std::stoi(m[1]), kCollects + 2);
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), gone), std::sregex_iterator()), 1);
}

// One output's consumer ends at once, again and again (the reconnect interval
// shortened to a millisecond): thousands of connections made and lost, far
// more than any queue of connection events holds. Idle and under traffic the
// merger keeps taking its input, its live output gets the whole scan in
// order, its control endpoint answers, and SIGTERM ends it.
TEST_P(MergerKind, AConsumerEndingAgainAndAgainStopsNothing) {
    for (const bool traffic : {false, true}) {
        SCOPED_TRACE(traffic ? "under traffic" : "idle");
        kel_test::ClosingListener ending;
        auto live = sink_of();
        // A short exit bound: what the ending consumer never takes costs the
        // SIGTERM at the end no more than that.
        Merger merger(GetParam(), 1, {ending.port(), static_cast<int>(live->port.as_int())},
                      {{"KEL_RECONNECT_MS", "1"}, {"KEL_EXIT_FLUSH_MS", "200"}});
        auto sender = merger.sender(0);
        int sent = 0;
        auto send = [&](const char* type) { sender->send_dumps(record(type, 7, sent++, 1024)); };
        send("detector_scan_start");
        if (traffic)
            for (int n = 0; n < 300; ++n) send("detector_scan_collect");
        ASSERT_TRUE(ending.wait_accepted(kel_test::kManyConnections, 120s))
            << "connections taken: " << ending.accepted() << "\n"
            << merger.process->err();
        for (int n = 0; n < 20; ++n) send("detector_scan_collect");
        send("detector_scan_stop");
        for (int expected = 0; expected < sent; ++expected) {
            auto r = receive(*live);
            ASSERT_TRUE(r) << "record " << expected << " never came\n" << merger.process->err();
            ASSERT_EQ(r->get("n"), Value(expected));
        }
        if (GetParam() == "kel_fabric") {
            const auto reply = ask(merger.control, Map{{"type", "status"}});
            ASSERT_TRUE(reply) << "no reply to a command\n" << merger.process->err();
            EXPECT_EQ(reply->get("status"), Value("success"));
        }
        ::kill(merger.process->pid(), SIGTERM);
        EXPECT_TRUE(merger.process->wait(60s)) << "SIGTERM did not end it\n" << merger.process->err();
    }
}

// The dynamic merger sends to an output whose consumer never answers while
// two inputs push 20000 records each, and is then reset and wired anew: the
// new output connects and the next scan's start reaches it.
TEST(MergerBackpressure, ADynamicMergerWiredAnewAfterAnUnansweredOutputMergesTheNextScan) {
    kel_test::ClosingListener unanswered;
    auto sink = sink_of();
    const int control = kel_test::free_port();
    kel_test::TempDir home;
    ChildProcess merger(kel_test::bin("kel_fabric"), {"-n", "dyn", "-c", addr(control)},
                        {{"HOME", home.str()}, {"KEL_RECONNECT_MS", "1"}});
    ASSERT_TRUE(kel_test::wait_listening(control, 60s)) << merger.err();
    auto succeeds = [&](const Value& command) {
        const auto reply = ask(control, command);
        ASSERT_TRUE(reply) << "no reply to " << kel::repr(command) << "\n" << merger.err();
        ASSERT_EQ(reply->get("status"), Value("success")) << kel::repr(*reply);
    };
    succeeds(endpoint("add_output", unanswered.port()));
    std::vector<int> first{kel_test::free_port(), kel_test::free_port()};
    for (int port : first) succeeds(endpoint("add_input", port));
    for (int port : first) {
        Worker sender(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
        sender.send_dumps(Map{{"type", "detector_scan_start"}, {"scan_id", "U1"}, {"scan_type", "sweep"}});
        for (int n = 1; n <= 20000; ++n)
            sender.send_dumps(Map{{"type", "detector_scan_collect"}, {"scan_id", "U1"}, {"scan_type", "sweep"}, {"n", n}});
        ASSERT_TRUE(unanswered.wait_accepted(static_cast<std::size_t>(2500 * (port == first[0] ? 1 : 2)), 120s))
            << "connections taken: " << unanswered.accepted() << "\n" << merger.err();
    }
    succeeds(Map{{"type", "reset"}});
    succeeds(endpoint("add_output", static_cast<int>(sink->port.as_int())));
    std::vector<int> second{kel_test::free_port(), kel_test::free_port()};
    for (int port : second) succeeds(endpoint("add_input", port));
    std::vector<std::unique_ptr<Worker>> senders;
    for (int port : second) {
        senders.push_back(std::make_unique<Worker>(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt,
                                                   Worker::Options{{ZMQ_LINGER, 0}}));
        senders.back()->send_dumps(Map{{"type", "detector_scan_start"}, {"scan_id", "U2"}, {"scan_type", "sweep"}});
    }
    auto merged = receive(*sink);
    ASSERT_TRUE(merged) << "the scan never reached the new output\n" << merger.err();
    EXPECT_EQ(merged->get("type"), Value("detector_scan_start"));
    EXPECT_EQ(merged->get("scan_id"), Value("U2"));
    EXPECT_EQ(merger.err().find("given up"), std::string::npos) << merger.err();
    ::kill(merger.pid(), SIGTERM);
    EXPECT_TRUE(merger.wait(60s)) << "SIGTERM did not end it\n" << merger.err();
}

// Consumers in their own process, slow in every way seen on the beamline,
// under a peer wait far shorter than their stalls: each gets the whole scan,
// in order, from every kind of merger, and nobody is given up.
struct SlowConsumer {
    const char* name;
    kel_test::ConsumerPeer::Options consumer;
    int collects;
    std::size_t bytes;
    long sigstop_after = -1;                   // stops itself (SIGSTOP) after this many records ...
    std::chrono::milliseconds sigstop_for{0};  // ... and is resumed after this long
};

const SlowConsumer kSlowConsumers[] = {
    // ZeroMQ's default receive queue, read steadily
    {"DefaultQueueReadingSteadily", {0, 3ms}, 1000, 1024},
    // paused for four waits mid-scan
    {"PausedBySigstop", {0, 0ms}, 300, 64 * 1024, 50, 2000ms},
    // one large record now and then through a queue of one: the output's queue
    // frees room only after several are taken
    {"OneLargeRecordNowAndThen", {1, 350ms}, 8, 1024 * 1024},
    // takes three, then stalls for four waits
    {"StallsAfterThree", {1, 0ms, 3, 2000ms}, 30, 256 * 1024},
};

class SlowConsumers : public ::testing::TestWithParam<std::tuple<std::string, SlowConsumer>> {};

TEST_P(SlowConsumers, GetTheWholeScanAndNoTimerGivesThemUp) {
    const auto& [kind, c] = GetParam();
    kel_test::ConsumerPeer::Options options = c.consumer;
    options.stop_after = c.sigstop_after;
    kel_test::ConsumerPeer consumer(options);
    Merger merger(kind, 1, {consumer.port()}, {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(500ms)}});
    auto sender = merger.sender(0);
    // It stops itself after its sigstop_after-th record, the rest of the scan
    // still to come; it is resumed after sigstop_for.
    std::thread resumer;
    if (c.sigstop_after >= 0) {
        resumer = std::thread([&] {
            if (!consumer.wait_stopped(120s)) return;
            std::this_thread::sleep_for(kel_test::scaled(c.sigstop_for));
            consumer.resume();
        });
    }
    sender->send_dumps(record("detector_scan_start", 7, 0, c.bytes));
    for (int n = 1; n <= c.collects; ++n) sender->send_dumps(record("detector_scan_collect", 7, n, c.bytes));
    sender->send_dumps(record("detector_scan_stop", 7, c.collects + 1, c.bytes));
    if (resumer.joinable()) resumer.join();
    const std::size_t all = static_cast<std::size_t>(c.collects) + 2;
    ASSERT_TRUE(consumer.wait_taken(all, 120s)) << merger.process->err();
    std::vector<long> got;
    for (const auto& t : consumer.taken()) got.push_back(t.n);
    std::vector<long> expected;
    for (long n = 0; n < static_cast<long>(all); ++n) expected.push_back(n);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(consumer.taken().back().type, "detector_scan_stop");
    EXPECT_EQ(merger.process->err().find("given up"), std::string::npos) << merger.process->err();
    if (kind == "AlignWorkerStopRunAck") {
        ASSERT_TRUE(sender->poll_in(60000));
        EXPECT_EQ(sender->recv_loads(), Value("stream end ack"));
    }
}

INSTANTIATE_TEST_SUITE_P(SlowIsNotDead, SlowConsumers,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kSlowConsumers)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

// A consumer killed mid-scan and one started on its address after the wait:
// the next scan arrives whole, and nothing of the abandoned one; so does the
// given-up scan when its source starts it again before its stop came. One
// restarted within the wait gets the rest of the scan instead. What the
// killed one's kernel had not acknowledged is named as lost, once, and no
// line claims more than it missed.
TEST_P(MergerKind, AConsumerKilledMidScanIsGivenUpAndOneBackWithinTheWaitGetsTheRest) {
    enum class Back { AfterTheWait, AfterTheWaitTheSameScanAgain, WithinTheWait };
    for (const Back back : {Back::AfterTheWait, Back::AfterTheWaitTheSameScanAgain, Back::WithinTheWait}) {
        const bool within = back == Back::WithinTheWait;
        SCOPED_TRACE(within ? "restarted within the wait"
                     : back == Back::AfterTheWait ? "a new consumer after the wait"
                                                  : "a new consumer after the wait, the same scan again");
        auto first = std::make_unique<kel_test::ConsumerPeer>(
            kel_test::ConsumerPeer::Options{.hwm = 1, .pace = 20ms, .stop_after = 10});
        const int port = first->port();
        Merger merger(GetParam(), 1, {port},
                      // long enough for the new consumer's process to start
                      {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(2000ms)}});
        auto sender = merger.sender(0);
        constexpr int kCollects = 200;
        sender->send_dumps(record("detector_scan_start", 7, 0, 64 * 1024));
        for (int n = 1; n <= kCollects; ++n) sender->send_dumps(record("detector_scan_collect", 7, n, 64 * 1024));
        // the source of a scan run again ended before its stop
        if (back != Back::AfterTheWaitTheSameScanAgain)
            sender->send_dumps(record("detector_scan_stop", 7, kCollects + 1, 64 * 1024));
        ASSERT_TRUE(first->wait_stopped(120s)) << merger.process->err();
        // Killed once the merger holds for it: the merger has then seen what
        // its host's kernel holds for the consumer, which the kill throws away.
        ASSERT_TRUE(merger.process->wait_for_error("is connected but has taken nothing", 120s))
            << merger.process->err();
        first->kill();
        const long got = static_cast<long>(first->taken().size());
        const std::regex lost_line("output 127\\.0\\.0\\.1:" + std::to_string(port) +
                                   " lost its connection; at least ([0-9]+) messages of scan 7 did not reach the "
                                   "consumer");
        auto lost = [&] {
            const std::string err = merger.process->err();
            std::vector<long> counts;
            for (auto it = std::sregex_iterator(err.begin(), err.end(), lost_line); it != std::sregex_iterator(); ++it)
                counts.push_back(std::stol((*it)[1]));
            return counts;
        };
        if (!within) {
            ASSERT_TRUE(merger.process->wait_for_error("given up for scan 7", 60s)) << merger.process->err();
            const std::regex given_up("given up for scan 7: ([0-9]+) messages it did not get");
            std::smatch m;
            const std::string err = merger.process->err();
            ASSERT_TRUE(std::regex_search(err, m, given_up)) << err;
            const auto counts = lost();
            ASSERT_EQ(counts.size(), 1u) << err;
            EXPECT_GE(counts[0], 1);
            EXPECT_GE(std::stol(m[1]), counts[0]);
            EXPECT_LE(got + std::stol(m[1]), kCollects + 2) << "got " << got << "\n" << err;
        }
        kel_test::ConsumerPeer second({0, 0ms}, port);
        if (within) {
            ASSERT_TRUE(second.wait_taken(1, 60s)) << merger.process->err();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (second.taken().back().n != kCollects + 1 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            std::vector<long> rest;
            for (const auto& t : second.taken()) rest.push_back(t.n);
            ASSERT_FALSE(rest.empty());
            std::vector<long> expected;
            for (long n = rest.front(); n <= kCollects + 1; ++n) expected.push_back(n);
            EXPECT_EQ(rest, expected);
            EXPECT_EQ(merger.process->err().find("given up"), std::string::npos) << merger.process->err();
            const auto counts = lost();
            ASSERT_EQ(counts.size(), 1u) << merger.process->err();
            EXPECT_GE(counts[0], 1);
            EXPECT_LE(counts[0], rest.front() - got);
            continue;
        }
        const int next = back == Back::AfterTheWait ? 8 : 7;
        sender->send_dumps(record("detector_scan_start", next, 0));
        sender->send_dumps(record("detector_scan_collect", next, 1));
        sender->send_dumps(record("detector_scan_stop", next, 2));
        ASSERT_TRUE(second.wait_taken(3, 60s)) << merger.process->err();
        std::this_thread::sleep_for(200ms);
        const auto taken = second.taken();
        ASSERT_EQ(taken.size(), 3u) << "more than the next scan reached the new consumer";
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(taken[static_cast<std::size_t>(n)].scan, std::to_string(next));
            EXPECT_EQ(taken[static_cast<std::size_t>(n)].n, n);
        }
    }
}

// The exit's count of what a consumer still reading did not get is exact, over
// many runs with a pause between the two reads of its connection's counters
// (what its kernel acknowledged, what the merger's kernel still holds for it)
// in which its kernel goes on acknowledging: an exit without wait (bound 0)
// counts at once what has not left, what left reaches the consumer after the
// merger's end, and the count names the rest, not one more.
TEST(MergerBackpressure, TheExitsCountOfAConsumerStillReadingIsExactWhateverComesBetweenTheReads) {
    constexpr int kCollects = 200;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        kel_test::ConsumerPeer reading({.hwm = 1, .pace = 5ms, .rcvbuf = 64 * 1024});
        auto env = kel_test::outq_pause_env(3000);
        env.insert({{"KEL_EXIT_FLUSH_MS", "0"}, {"KEL_PEER_WAIT_MS", "600000"}});
        Merger merger("AlignWorkerStopRunAck", 1, {reading.port()}, env);
        auto sender = merger.sender(0);
        sender->send_dumps(record("detector_scan_start", 7, 0));
        for (int n = 1; n <= kCollects; ++n) sender->send_dumps(record("detector_scan_collect", 7, n, 64 * 1024));
        sender->send_dumps(record("detector_scan_stop", 7, kCollects + 1));
        // The stop's acknowledgement: the merger has read every record.
        ASSERT_TRUE(sender->poll_in(60000)) << merger.process->err();
        ASSERT_EQ(sender->recv_loads(), Value("stream end ack"));
        ::kill(merger.process->pid(), SIGTERM);
        ASSERT_EQ(merger.process->wait(60s), std::optional<int>(0)) << merger.process->err();
        const std::string err = merger.process->err();
        std::smatch m;
        const std::regex left("ran out: [0-9]+ messages did not leave for their outputs and are given up \\(([0-9]+) "
                              "for output 127\\.0\\.0\\.1:" +
                              std::to_string(reading.port()) + "\\)");
        const long not_got = std::regex_search(err, m, left) ? std::stol(m[1]) : 0;
        const std::size_t expected = static_cast<std::size_t>(kCollects + 2 - not_got);
        ASSERT_TRUE(reading.wait_taken(expected, 60s)) << reading.taken().size() << " of " << expected << "\n" << err;
        std::this_thread::sleep_for(200ms);  // and no more than that
        EXPECT_EQ(reading.taken().size(), expected) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMerger, MergerKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return info.param; });
