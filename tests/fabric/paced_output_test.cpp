// PacedOutput: slow is not dead. A consumer that keeps taking gets everything,
// however long past the peer wait that takes; a connected consumer that takes
// nothing (slow, with ZeroMQ's default queues, paused by SIGSTOP for several
// waits) is waited for, with one WARNING per wait and one INFO line when it
// takes again; only a consumer without connection for the wait is gone. A
// consumer given up gets nothing more of the scan, and the count of what it
// did not get is exact; one that comes back within the wait gets the rest.
// The short peer waits make any give-up by a timer show at once.
#include <dlfcn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/fabric/paced_output.hpp"
#include "kel_test/closing_listener.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/logged_lines.hpp"
#include "kel_test/outq_pause.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/slow_router.hpp"
#include "kel_test/time_factor.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Paced;
using kel_test::ConsumerPeer;
using kel_test::scaled;

constexpr std::size_t kFrameBytes = 32 * 1024;

kel::Buffer frame_numbered(std::uint32_t n) {
    std::vector<std::byte> bytes(kFrameBytes, std::byte{0});
    std::memcpy(bytes.data(), &n, sizeof n);
    return kel::Buffer::copy_of(bytes.data(), bytes.size());
}

// A scan record as consumer_peer reports it: scan, n, type, `bytes` of data.
kel::Buffer scan_record(int scan, int n, const char* type, std::size_t bytes) {
    kel::Map m{{"type", type}, {"scan_id", scan}, {"n", n}};
    if (bytes) m.set("data", kel::Bytes(std::string(bytes, 'x')));
    return kel::encode(kel::Value(std::move(m))).share();
}

const char* type_of(int n, int last) {
    return n == 0 ? "detector_scan_start" : n == last ? "detector_scan_stop" : "detector_scan_collect";
}

// The lines a paced output writes, captured from its logger.
using Lines = kel_test::LoggedLines;

// A slow ROUTER (64 KiB kernel buffer) that checks the frames' numbers.
class SlowSink {
public:
    explicit SlowSink(std::chrono::milliseconds pace)
        : router_(
              pace,
              [this](zmq::socket_t&, zmq::message_t&, zmq::message_t& payload) {
                  std::uint32_t n = 0;
                  std::memcpy(&n, payload.data(), sizeof n);
                  if (n != received_) in_order_ = false;
                  ++received_;
              },
              64 * 1024) {}
    int port() const { return router_.port(); }
    void pause() { router_.pause(); }
    std::uint32_t received() const { return received_; }
    bool in_order() const { return in_order_; }

private:
    std::atomic<bool> in_order_{true};
    std::atomic<std::uint32_t> received_{0};
    kel_test::SlowRouter router_;  // last: its thread stops before the counters go
};

// `sndbuf`: the kernel's send buffer for the connection (0: the system's, which grows as it likes).
std::unique_ptr<kel::Worker> output_to(int port, int sndbuf = 0) {
    kel::Worker::Options options = kel::paced_output_options();
    if (sndbuf > 0) options.emplace_back(ZMQ_SNDBUF, sndbuf);
    return std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", kel::Value(port), true, nullptr, std::nullopt,
                                         options);
}

// The records of `scan` a consumer took, as their numbers, in order.
std::vector<long> numbers_of(const std::vector<ConsumerPeer::Taken>& taken, int scan) {
    std::vector<long> out;
    for (const auto& t : taken)
        if (t.scan == std::to_string(scan)) out.push_back(t.n);
    return out;
}

// The counts in every line of `all` that matches `pattern` (its one group).
std::vector<long> counts_in(const std::string& all, const std::string& pattern) {
    std::vector<long> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(all.begin(), all.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stol((*it)[1]));
    return out;
}

std::vector<long> range(long from, long to) {
    std::vector<long> out;
    for (long n = from; n <= to; ++n) out.push_back(n);
    return out;
}

TEST(PacedOutput, ASlowSinkGetsEveryFrameLongAfterThePeerWait) {
    SlowSink sink(5ms);
    auto out = output_to(sink.port());
    // 1000 frames at one per 5 ms take 5 s or more: five times the wait.
    kel::PacedOutput paced(*out, {}, 1s);
    constexpr std::uint32_t kFrames = 1000;
    for (std::uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(paced.send(frame_numbered(n)), Paced::done) << "frame " << n;
    EXPECT_EQ(paced.drain(), Paced::done);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sink.received() < kFrames && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink.received(), kFrames);
    EXPECT_TRUE(sink.in_order());
    EXPECT_EQ(paced.sent(), kFrames);
}

// A connected sink that takes nothing is waited for, with one WARNING naming
// it and what is held, until the stop ends the wait; no timer gives it up.
TEST(PacedOutput, AConnectedSinkThatTakesNothingIsWaitedForWithOneWarningUntilAStop) {
    Lines lines("kel.test.paced.stuck");
    SlowSink sink(0ms);
    sink.pause();
    auto out = output_to(sink.port());
    std::atomic<bool> stop{false};
    kel::PacedOutput paced(*out, [&] { return stop.load(); }, 200ms);
    paced.report_as("stuck-test", lines.logger(), [] { return "scan 3: the rest of it"; });
    Paced last = Paced::done;
    std::thread sender([&] {
        for (std::uint32_t n = 0; n < 100000 && last == Paced::done; ++n) last = paced.send(frame_numbered(n));
    });
    ASSERT_TRUE(lines.wait_for(kel::logging::WARNING, "is connected but has taken nothing", 60s)) << lines.all();
    std::this_thread::sleep_for(1s);  // five waits: no timer gives it up
    // one WARNING per wait: a second one only after it took something again
    const std::size_t warnings = lines.count(kel::logging::WARNING, "stuck-test: output " + paced.address() +
                                                                        " is connected but has taken nothing for 200 "
                                                                        "ms; holding for it: scan 3: the rest of it");
    EXPECT_GE(warnings, 1u) << lines.all();
    EXPECT_LE(warnings, lines.count(kel::logging::INFO, "takes again after") + 1) << lines.all();
    EXPECT_EQ(lines.count(kel::logging::ERROR, ""), 0u) << lines.all();
    stop = true;
    sender.join();
    EXPECT_EQ(last, Paced::stopped);
    EXPECT_EQ(paced.drain(), Paced::stopped);
    EXPECT_EQ(paced.wait_readable(), Paced::stopped);
}

TEST(PacedOutput, AnOutputWithNoPeerIsGoneAfterTheWait) {
    const int port = kel_test::free_port();
    auto out = output_to(port);
    kel::PacedOutput paced(*out, {}, 200ms);
    Paced last = Paced::done;
    for (std::uint32_t n = 0; n < 1000 && last == Paced::done; ++n) last = paced.send(frame_numbered(n));
    EXPECT_EQ(last, Paced::gone);
    EXPECT_EQ(paced.drain(), Paced::gone);
}

// A consumer that ends at once, again and again (the reconnect interval
// shortened to a millisecond): thousands of connections made and lost, far
// more than any queue of connection events holds (see kManyConnections). The process's other
// sockets go on talking, idle and while a sender waits for room, and a stop
// ends the sender's wait.
struct EndingAgain {
    const char* name;
    bool traffic;  // a sender waits for room meanwhile
};

class ConsumerEndingAgainAndAgain : public ::testing::TestWithParam<EndingAgain> {};

TEST_P(ConsumerEndingAgainAndAgain, StopsNoSocketOfTheProcess) {
    kel_test::ScopedEnv reconnect("KEL_RECONNECT_MS", "1");
    kel_test::ClosingListener listener;
    auto out = output_to(listener.port());
    std::atomic<bool> stop{false};
    kel::PacedOutput paced(*out, [&] { return stop.load(); }, scaled(300ms));
    std::atomic<Paced> last{Paced::done};
    std::thread sender;
    if (GetParam().traffic) {
        sender = std::thread([&] {
            for (std::uint32_t n = 0; last == Paced::done; ++n) last = paced.send(frame_numbered(n));
        });
    }
    const bool many = listener.wait_accepted(kel_test::kManyConnections, 120s);
    kel::Worker sink(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false, nullptr, std::nullopt,
                     {{ZMQ_LINGER, 0}});
    kel::Worker source(kel::DEALER, "127.0.0.1", sink.port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 0}});
    source.send(std::string_view("still talking"));
    const bool talks = sink.poll_in(60000);
    stop = true;
    if (sender.joinable()) sender.join();
    EXPECT_TRUE(many) << "connections taken: " << listener.accepted();
    EXPECT_TRUE(talks) << "another socket of the process stopped";
    if (GetParam().traffic) {
        EXPECT_EQ(last.load(), Paced::stopped);
    }
}

INSTANTIATE_TEST_SUITE_P(NothingWaitsForever, ConsumerEndingAgainAndAgain,
                         ::testing::Values(EndingAgain{"Idle", false}, EndingAgain{"WhileASenderWaits", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Consumers in their own process, slow in every way seen on the beamline,
// each under a peer wait far shorter than its stalls. Every one gets the
// whole scan, in order, and no ERROR is written.
struct SlowConsumer {
    const char* name;
    ConsumerPeer::Options consumer;
    int records;                               // start, collects, stop
    std::size_t bytes;                         // data per record
    std::chrono::milliseconds wait;            // the sender's peer wait
    long sigstop_after = -1;                   // stops itself (SIGSTOP) after this many records ...
    std::chrono::milliseconds sigstop_for{0};  // ... and is resumed after this long at the earliest
    int kernel_buffers = 0;  // both kernels' buffers for the connection; 0: the system's
};

class SlowConsumers : public ::testing::TestWithParam<SlowConsumer> {};

TEST_P(SlowConsumers, GetTheWholeScanAndNoTimerGivesThemUp) {
    const SlowConsumer& c = GetParam();
    Lines lines(std::string("kel.test.paced.") + c.name);
    ConsumerPeer::Options options = c.consumer;
    options.stop_after = c.sigstop_after;
    if (c.kernel_buffers > 0) options.rcvbuf = c.kernel_buffers;
    ConsumerPeer consumer(options);
    auto out = output_to(consumer.port(), c.kernel_buffers);
    kel::PacedOutput paced(*out, {}, scaled(c.wait));
    paced.report_as(c.name, lines.logger());
    // It stops itself after its sigstop_after-th record, the rest of the scan
    // still to come, and stays stopped until the sender has said that it
    // holds for it (and sigstop_for has passed): the sender is held at a
    // point the row controls, whatever the queues on the way absorb.
    std::thread resumer;
    if (c.sigstop_after >= 0) {
        resumer = std::thread([&] {
            if (!consumer.wait_stopped(120s)) return;
            const auto stopped_at = std::chrono::steady_clock::now();
            lines.wait_for(kel::logging::WARNING, "is connected but has taken nothing", 120s);
            std::this_thread::sleep_until(stopped_at + scaled(c.sigstop_for));
            consumer.resume();
        });
    }
    const int last = c.records - 1;
    for (int n = 0; n <= last; ++n) {
        ASSERT_EQ(paced.send(scan_record(1, n, type_of(n, last), c.bytes)), Paced::done) << "record " << n;
    }
    EXPECT_EQ(paced.drain(), Paced::done);
    if (resumer.joinable()) resumer.join();
    ASSERT_TRUE(consumer.wait_taken(static_cast<std::size_t>(c.records), 120s)) << lines.all();
    EXPECT_EQ(numbers_of(consumer.taken(), 1), range(0, last));
    EXPECT_EQ(lines.count(kel::logging::ERROR, ""), 0u) << lines.all();
    if (c.sigstop_after >= 0) {
        EXPECT_GE(lines.count(kel::logging::WARNING, "is connected but has taken nothing"), 1u) << lines.all();
        EXPECT_GE(lines.count(kel::logging::INFO, "takes again after"), 1u) << lines.all();
    }
}

INSTANTIATE_TEST_SUITE_P(
    SlowIsNotDead, SlowConsumers,
    ::testing::Values(
        // ZeroMQ's default receive queue, reading steadily: it pulls nothing off
        // the wire for long stretches while its own queue is read.
        SlowConsumer{"DefaultQueueReadingSteadily", {0, 3ms}, 1500, 1024, 300ms},
        // paused for five waits mid-scan, the rest of the scan more than its
        // default queue of 1000, the sender's queue and the kernels' buffers
        // (bounded: a system's may hold tens of megabytes) can hold, so the
        // sender is held up
        SlowConsumer{"PausedBySigstop", {0, 0ms}, 1600, 64 * 1024, 300ms, 50, 1500ms, 64 * 1024},
        SlowConsumer{"PausedBySigstopWithAQueueOfOne", {1, 0ms}, 100, 256 * 1024, 300ms, 10, 1500ms, 64 * 1024},
        // one large record now and then, through a queue of one
        SlowConsumer{"OneLargeRecordNowAndThen", {1, 350ms}, 10, 1024 * 1024, 300ms},
        // takes three, then stalls in its own code for five waits
        SlowConsumer{"StallsAfterThree", {1, 0ms, 3, 1500ms}, 20, 256 * 1024, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A consumer paused mid-scan is abandoned by an operator's stop: the socket is
// made anew, the ERROR line's count is exactly what it did not get, and once
// it resumes it gets the next scan whole and nothing more of the abandoned one.
TEST(PacedOutput, AnAbandonedConsumerGetsNothingMoreOfTheScanAndTheCountIsExact) {
    Lines lines("kel.test.paced.abandon");
    ConsumerPeer consumer({.hwm = 1, .pace = 10ms, .stop_after = 20});
    auto out = output_to(consumer.port());
    std::atomic<bool> stop{false};
    kel::PacedOutput paced(*out, [&] { return stop.load(); }, scaled(300ms));
    paced.report_as("abandon-test", lines.logger());
    constexpr int kRecords = 300;
    std::thread stopper([&] {
        if (!consumer.wait_stopped(120s)) return;
        ASSERT_TRUE(lines.wait_for(kel::logging::WARNING, "has taken nothing", 60s));
        stop = true;  // the operator's stop
    });
    int handed = 0;
    for (; handed < kRecords; ++handed) {
        const Paced r = paced.send(scan_record(1, handed, type_of(handed, kRecords - 1), 256 * 1024));
        if (r == Paced::stopped) break;
        ASSERT_EQ(r, Paced::done);
    }
    stopper.join();
    ASSERT_LT(handed, kRecords);
    const std::uint64_t lost = paced.abandon();
    paced.report_given_up("abandoned by the stop", "scan 1", lost + (kRecords - handed));
    stop = false;
    consumer.resume();
    // The next scan: whole, and nothing of scan 1 after its start.
    for (int n = 0; n < 5; ++n) ASSERT_EQ(paced.send(scan_record(2, n, type_of(n, 4), 16)), Paced::done);
    ASSERT_EQ(paced.drain(), Paced::done);
    ASSERT_TRUE(consumer.wait_taken(1, 60s));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (numbers_of(consumer.taken(), 2).size() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // What had left for it of scan 1 it still reads (maybe after the start of
    // scan 2: they came on two connections); nothing else of it.
    const std::size_t expected_got = kRecords - lost - (kRecords - handed);
    for (auto until = std::chrono::steady_clock::now() + 60s;
         numbers_of(consumer.taken(), 1).size() < expected_got && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);  // and no more than that
    const auto taken = consumer.taken();
    EXPECT_EQ(numbers_of(taken, 2), range(0, 4));
    const std::vector<long> got = numbers_of(taken, 1);
    EXPECT_EQ(got, range(0, static_cast<long>(got.size()) - 1));
    EXPECT_EQ(got.size() + lost + (kRecords - handed), static_cast<std::size_t>(kRecords))
        << "got " << got.size() << ", not out " << lost << ", held back " << (kRecords - handed);
    EXPECT_EQ(lines.count(kel::logging::ERROR,
                          "abandon-test: output " + paced.address() + " abandoned by the stop; given up for scan 1: " +
                              std::to_string(kRecords - got.size()) + " messages it did not get"),
              1u)
        << lines.all();
}

// A consumer abandoned while it reads at full speed: the count is exact also
// for what ZeroMQ was still writing when the sender gave it up. What had left
// this host reaches it; nothing else of the scan does, and the next scan
// arrives whole.
TEST(PacedOutput, AConsumerAbandonedWhileItReadsGetsExactlyWhatTheCountLeavesIt) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Lines lines("kel.test.paced.reading" + std::to_string(run));
        ConsumerPeer consumer({0, 0ms});
        auto out = output_to(consumer.port());
        kel::PacedOutput paced(*out, {}, scaled(5000ms));
        paced.report_as("reading-test", lines.logger());
        constexpr int kRecords = 400;
        for (int n = 0; n < kRecords; ++n)
            ASSERT_EQ(paced.send(scan_record(1, n, type_of(n, kRecords - 1), 64 * 1024)), Paced::done);
        const std::uint64_t lost = paced.abandon();  // while ZeroMQ still writes them out
        const std::size_t expected_got = kRecords - lost;
        for (int n = 0; n < 5; ++n) ASSERT_EQ(paced.send(scan_record(2, n, type_of(n, 4), 16)), Paced::done);
        ASSERT_EQ(paced.drain(), Paced::done);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((numbers_of(consumer.taken(), 2).size() < 5 || numbers_of(consumer.taken(), 1).size() < expected_got) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(200ms);  // and no more than that
        const auto taken = consumer.taken();
        EXPECT_EQ(numbers_of(taken, 2), range(0, 4));
        const std::vector<long> got = numbers_of(taken, 1);
        EXPECT_EQ(got, range(0, static_cast<long>(expected_got) - 1))
            << "got " << got.size() << "; not taken by the count: " << lost;
    }
}

// The same over many runs with a pause between the two reads of each
// connection's counters (what the consumer's kernel acknowledged, what this
// host's kernel still holds for it), in which the consumer's kernel goes on
// acknowledging: nothing it acknowledged meanwhile is counted as not taken.
TEST(PacedOutput, TheCountOfAConsumerAbandonedWhileItReadsIsExactWhateverComesBetweenTheReads) {
    if (!kel_test::outq_pause_loaded()) {
        EXPECT_EQ(kel_test::rerun_under_outq_pause(3000), 0);
        return;
    }
    for (int run = 0; run < 30; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ConsumerPeer consumer({0, 0ms});
        auto out = output_to(consumer.port());
        kel::PacedOutput paced(*out, {}, scaled(5000ms));
        constexpr int kRecords = 100;
        for (int n = 0; n < kRecords; ++n)
            ASSERT_EQ(paced.send(scan_record(1, n, type_of(n, kRecords - 1), 64 * 1024)), Paced::done);
        const std::uint64_t lost = paced.abandon();  // while the consumer reads
        const std::size_t expected_got = kRecords - lost;
        ASSERT_EQ(paced.send(scan_record(2, 0, "detector_scan_start", 16)), Paced::done);
        ASSERT_EQ(paced.drain(), Paced::done);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while ((numbers_of(consumer.taken(), 2).empty() || numbers_of(consumer.taken(), 1).size() < expected_got) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);  // and no more than that
        ASSERT_EQ(numbers_of(consumer.taken(), 1), range(0, static_cast<long>(expected_got) - 1))
            << "not taken by the count: " << lost;
    }
    const auto pauses = reinterpret_cast<long (*)()>(::dlsym(RTLD_DEFAULT, "kel_test_outq_pauses"));
    EXPECT_GT(pauses(), 0);
}

// A consumer killed mid-scan: once it has had no connection for the wait it is
// gone and given up; a new consumer started on its address after that gets the
// next scan whole and nothing of the abandoned one.
TEST(PacedOutput, AConsumerKilledMidScanIsGoneAndItsSuccessorGetsOnlyTheNextScan) {
    Lines lines("kel.test.paced.killed");
    auto first = std::make_unique<ConsumerPeer>(ConsumerPeer::Options{.hwm = 1, .pace = 20ms, .stop_after = 10});
    const int port = first->port();
    auto out = output_to(port);
    // long enough for the new consumer's process to start after the give-up
    kel::PacedOutput paced(*out, {}, scaled(2000ms));
    paced.report_as("killed-test", lines.logger());
    paced.set_scan("1");
    constexpr int kRecords = 200;
    // Killed once the output has been held for it: the output has then seen
    // what this host's kernel holds for it, which the kill throws away.
    std::thread killer([&] {
        if (!first->wait_stopped(120s)) return;
        EXPECT_TRUE(lines.wait_for(kel::logging::WARNING, "is connected but has taken nothing", 120s));
        first->kill();
    });
    int handed = 0;
    Paced r = Paced::done;
    for (; handed < kRecords; ++handed) {
        r = paced.send(scan_record(1, handed, type_of(handed, kRecords - 1), 256 * 1024));
        if (r != Paced::done) break;
    }
    killer.join();
    ASSERT_EQ(r, Paced::gone) << lines.all();
    paced.report_given_up(paced.gone_cause(), "scan 1", paced.abandon() + (kRecords - handed));
    EXPECT_EQ(lines.count(kel::logging::ERROR, "had no connection for"), 1u) << lines.all();
    // What this host's kernel still held for it was lost with it: one line
    // when its connection closed, and the count of the give-up holds it too;
    // neither claims more than it missed.
    const long got = static_cast<long>(first->taken().size());
    const auto lost = counts_in(lines.all(), "killed-test: output \\S+ lost its connection; at least (\\d+) messages "
                                             "of scan 1 did not reach the consumer");
    ASSERT_EQ(lost.size(), 1u) << lines.all();
    EXPECT_GE(lost[0], 1) << lines.all();
    const auto given_up = counts_in(lines.all(), "given up for scan 1: (\\d+) messages it did not get");
    ASSERT_EQ(given_up.size(), 1u) << lines.all();
    EXPECT_GE(given_up[0], lost[0]);
    EXPECT_LE(got + given_up[0], kRecords) << "got " << got;
    ConsumerPeer second({0, 0ms}, port);
    for (int n = 0; n < 20; ++n) ASSERT_EQ(paced.send(scan_record(2, n, type_of(n, 19), 1024)), Paced::done);
    ASSERT_EQ(paced.drain(), Paced::done);
    ASSERT_TRUE(second.wait_taken(20, 60s)) << lines.all();
    std::this_thread::sleep_for(200ms);
    const auto taken = second.taken();
    EXPECT_EQ(numbers_of(taken, 2), range(0, 19));
    EXPECT_TRUE(numbers_of(taken, 1).empty()) << "the abandoned scan reached the new consumer";
}

// A consumer restarted on its address within the wait is not given up: it
// gets the rest of the scan, to its stop, in order; what the first one's
// kernel had not acknowledged is named as lost.
TEST(PacedOutput, AConsumerRestartedWithinTheWaitGetsTheRest) {
    Lines lines("kel.test.paced.restarted");
    auto first = std::make_unique<ConsumerPeer>(ConsumerPeer::Options{.hwm = 1, .pace = 10ms, .stop_after = 20});
    const int port = first->port();
    auto out = output_to(port);
    kel::PacedOutput paced(*out, {}, scaled(5000ms));
    paced.report_as("restart-test", lines.logger());
    paced.set_scan("1");
    constexpr int kRecords = 200;
    std::unique_ptr<ConsumerPeer> second;
    std::thread restarter([&] {
        // killed once the output has been held for it (see above)
        if (!first->wait_stopped(120s)) return;
        EXPECT_TRUE(lines.wait_for(kel::logging::WARNING, "is connected but has taken nothing", 120s));
        first->kill();
        second = std::make_unique<ConsumerPeer>(ConsumerPeer::Options{1, 0ms}, port);
    });
    Paced r = Paced::done;
    int n = 0;
    for (; n < kRecords && r == Paced::done; ++n) r = paced.send(scan_record(1, n, type_of(n, kRecords - 1), 256 * 1024));
    if (r == Paced::done) r = paced.drain();
    restarter.join();
    ASSERT_EQ(r, Paced::done) << "record " << n - 1 << "\n" << lines.all();
    ASSERT_TRUE(second);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((second->taken().empty() || second->taken().back().n != kRecords - 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::vector<long> rest = numbers_of(second->taken(), 1);
    ASSERT_FALSE(rest.empty()) << lines.all();
    EXPECT_EQ(rest, range(rest.front(), kRecords - 1));
    // What the first one had not acknowledged was lost with it: one line,
    // which claims no more than the records neither of them got.
    const long missed = rest.front() - static_cast<long>(first->taken().size());
    const auto lost = counts_in(lines.all(), "restart-test: output \\S+ lost its connection; at least (\\d+) messages "
                                             "of scan 1 did not reach the consumer");
    ASSERT_EQ(lost.size(), 1u) << lines.all();
    EXPECT_GE(lost[0], 1);
    EXPECT_LE(lost[0], missed);
    EXPECT_EQ(lines.count(kel::logging::ERROR, ""), 1u) << lines.all();
}

// Every paced output carries TCP keepalive derived from the wait, so that a
// host that stops answering loses its connection; and no user time-out,
// which would also drop a paused consumer's connection (its window is shut).
TEST(PacedOutput, TheConnectionCarriesKeepaliveAndNoUserTimeout) {
    kel_test::ScopedEnv wait("KEL_PEER_WAIT_MS", "4000");
    ConsumerPeer consumer({0, 0ms});
    auto out = output_to(consumer.port());
    kel::PacedOutput paced(*out, {}, 4000ms);
    ASSERT_EQ(paced.send(scan_record(1, 0, "detector_scan_start", 0)), Paced::done);
    ASSERT_EQ(paced.drain(), Paced::done);
    // The connections to the consumer, by local port: the connection watch
    // holds a descriptor of its own too.
    auto connections = [&] {
        std::set<int> ports;
        for (int fd = 3; fd < 4096; ++fd) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
                continue;
            if (ntohs(peer.sin_port) != consumer.port()) continue;
            int value = 0;
            socklen_t size = sizeof value;
            EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
            EXPECT_EQ(value, 1);
            EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
            EXPECT_EQ(value, 2);
            EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &size), 0);
            EXPECT_EQ(value, 3);
            EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &size), 0);
            EXPECT_EQ(value, 0);
            sockaddr_in local{};
            len = sizeof local;
            EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
            ports.insert(ntohs(local.sin_port));
        }
        return ports;
    };
    // One connection. Should ZeroMQ have made it anew meanwhile (a loaded
    // machine), the watch's copy of the earlier one stays open until the
    // watch has read that it closed: looked at again until then.
    std::set<int> found = connections();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (found.size() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        found = connections();
    }
    EXPECT_EQ(found.size(), 1u);
}

}  // namespace
