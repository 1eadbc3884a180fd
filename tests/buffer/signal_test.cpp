// A SIGTERM while the buffer node connects to Redis: a real signal while its
// connection to a server whose accept queue is full is being made (the
// kernel drops its SYN, so the connection waits), and a signal made to land
// inside the connect's own calls (the signal_in_call shim). The signal only
// starts the exit: the connection goes on being made within the exit's one
// bound, and what had reached the node is stored, or named in an ERROR line
// as not stored; never lost untold, never an "Interrupted system call".
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <regex>

#include "kel/codec.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/full_accept_queue.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/time_factor.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::Value;

namespace {

constexpr const char* kInterrupted = "Interrupted system call";

// SIGTERM to the node; its exit status, and how long it took to end.
struct Ended {
    std::optional<int> status;
    std::chrono::steady_clock::duration took;
};
Ended terminate(SpoolRig& rig) {
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(rig.node->pid(), SIGTERM);
    Ended ended{rig.node->wait(kel_test::scaled(60s)), {}};
    ended.took = std::chrono::steady_clock::now() - signalled;
    return ended;
}

// What reaches the node before the signal: a scan's start and collects, or
// a replay request (of a scan stored beforehand, straight into Redis).
enum class Arrives { start, start_and_collects, replay };
struct ConnectCase {
    const char* name;
    Arrives arrives;
};
void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }

constexpr int kCollects = 3;

// Sends what arrives; the scan's id is RUN1.
void send_what_arrives(SpoolRig& rig, Arrives arrives) {
    if (arrives == Arrives::replay) {
        rig.replay("RUN1", "/d", "f");
        return;
    }
    rig.send(message("detector_scan_start", "RUN1", 0));
    if (arrives == Arrives::start_and_collects)
        for (int i = 1; i <= kCollects; ++i) rig.send(message("detector_scan_collect", "RUN1", i));
}

// A replay asked for before the signal is not made, and the node says so.
void expect_replay_not_made(const std::string& err, int consumer_port) {
    EXPECT_NE(err.find("ERROR root: spoolNode: replay of scan RUN1 to tcp://127.0.0.1:" +
                       std::to_string(consumer_port) + " not made: the node was stopped"),
              std::string::npos)
        << err;
}

// A scan of 300 records, stored straight into Redis (as received, no sizes beside it).
void store_scan(kel_test::RedisProbe& probe) {
    for (int i = 0; i < 300; ++i)
        probe.command({"RPUSH", "RUN1", kel::encode_string(message(i ? "detector_scan_collect" : "detector_scan_start",
                                                                   "RUN1", i))});
}

class SignalWhileConnecting : public ::testing::TestWithParam<ConnectCase> {};

// Redis takes no connection (its accept queue is full) for longer than the
// exit's bound: the node ends at the bound, naming what it did not store.
TEST_P(SignalWhileConnecting, ToARedisThatTakesNoConnectionEndsAtTheBoundNamingWhatWasNotStored) {
    const Arrives arrives = GetParam().arrives;
    kel_test::FullAcceptQueue full;
    // Only the exit's bound ends the connection's wait, not its own time-out.
    SpoolRig rig("  connectTimeoutMs: " + kel_test::scaled_ms(120s) + "\n");
    if (arrives == Arrives::replay) store_scan(rig.probe);
    rig.redis_at(full.port());
    const auto bound = kel_test::scaled(1500ms);
    rig.env["KEL_EXIT_FLUSH_MS"] = std::to_string(bound.count());
    kel_test::ConsumerPeer consumer({});
    rig.start({"127.0.0.1:" + std::to_string(consumer.port())}, {"--log-level", "DEBUG"});
    send_what_arrives(rig, arrives);
    ASSERT_TRUE(kel_test::wait_connecting_to(rig.node->pid(), full.port(), 30s)) << rig.err();

    const Ended ended = terminate(rig);
    ASSERT_TRUE(ended.status.has_value()) << "the node still runs after SIGTERM\n" << rig.err();
    EXPECT_EQ(*ended.status, 0) << rig.err();
    EXPECT_LT(ended.took, bound * 3) << rig.err();
    const std::string err = rig.err();
    EXPECT_EQ(err.find(kInterrupted), std::string::npos) << err;
    const std::string server = "Redis 127.0.0.1:" + std::to_string(full.port()) + "/0: ";
    const std::string ran_out =
        "cannot connect: the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(bound.count()) + ") ran out";
    if (arrives == Arrives::replay) {
        EXPECT_NE(err.find("ERROR root: spoolNode: kel_spool_to_file of scan RUN1 failed: " + server + "EVAL RUN1: " +
                           ran_out),
                  std::string::npos)
            << err;
        return;
    }
    EXPECT_NE(err.find("ERROR root: spoolNode: detector_scan_start of scan RUN1 not stored: " + server +
                       "HSETNX id_origin: " + ran_out),
              std::string::npos)
        << err;
    if (arrives == Arrives::start_and_collects) {
        // Read from the input after the start, within the bound (their
        // Redis commands not sent: the bound has run out) or past it:
        // counted either way.
        const std::regex told("ran out: ([0-9]+) messages? that had reached the node were not stored|"
                              "the node ends while Redis fails, ([0-9]+) failures? since the last report");
        int counted = 0;
        for (std::sregex_iterator m(err.begin(), err.end(), told), end; m != end; ++m)
            counted += std::stoi((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
        EXPECT_EQ(counted, kCollects) << err;
    }
}

// A paused Redis whose accept queue is full, resumed right after the signal:
// the node's connection is made within the bound, and everything that had
// reached the node is stored (a replay asked for is not made: the node was
// stopped, and says so).
TEST_P(SignalWhileConnecting, ToARedisThatTakesItWithinTheBoundStoresWhatArrived) {
    const Arrives arrives = GetParam().arrives;
    SpoolRig rig("  connectTimeoutMs: " + kel_test::scaled_ms(120s) + "\n");
    if (arrives == Arrives::replay) store_scan(rig.probe);
    // Long enough for the connection's retries (the kernel sends its SYN
    // again 1 s, 3 s, 7 s after the first).
    rig.env["KEL_EXIT_FLUSH_MS"] = kel_test::scaled_ms(20s);
    kel_test::ConsumerPeer consumer({});
    rig.start({"127.0.0.1:" + std::to_string(consumer.port())}, {"--log-level", "DEBUG"});
    rig.redis.pause();
    std::optional<kel_test::FullAcceptQueue> full(std::in_place, rig.redis.port());
    send_what_arrives(rig, arrives);
    ASSERT_TRUE(kel_test::wait_connecting_to(rig.node->pid(), rig.redis.port(), 30s)) << rig.err();

    ::kill(rig.node->pid(), SIGTERM);
    rig.redis.resume();
    const std::optional<int> status = rig.node->wait(kel_test::scaled(60s));
    full.reset();
    ASSERT_TRUE(status.has_value()) << "the node still runs after SIGTERM\n" << rig.err();
    EXPECT_EQ(*status, 0) << rig.err();
    const std::string err = rig.err();
    EXPECT_EQ(err.find(kInterrupted), std::string::npos) << err;
    if (arrives == Arrives::replay) {
        expect_replay_not_made(err, consumer.port());
        return;
    }
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    const int stored = arrives == Arrives::start ? 1 : 1 + kCollects;
    EXPECT_EQ(rig.probe.length("RUN1"), stored) << err;
    EXPECT_EQ(rig.probe.list("id_list"), std::vector<std::string>{"RUN1"});
}

INSTANTIATE_TEST_SUITE_P(Buffer, SignalWhileConnecting,
                         ::testing::Values(ConnectCase{"start", Arrives::start},
                                           ConnectCase{"start_and_collects", Arrives::start_and_collects},
                                           ConnectCase{"replay", Arrives::replay}),
                         [](const auto& info) { return std::string(info.param.name); });

// A signal made to land inside the node's first connect to Redis: in the
// wait for the connection (poll) or in the connect call itself, of a start's
// store or of a replay's own connection. The connection is made all the
// same: the start is stored; the replay, asked for before the signal, is not
// made (the node was stopped) and says so.
struct LandingCase {
    const char* name;
    const char* call;
    Arrives arrives;
};
void PrintTo(const LandingCase& c, std::ostream* os) { *os << c.name; }

class SignalInTheRedisConnect : public ::testing::TestWithParam<LandingCase> {};

TEST_P(SignalInTheRedisConnect, OnlyStartsTheExit) {
    const LandingCase& row = GetParam();
    SpoolRig rig;
    if (row.arrives == Arrives::replay) store_scan(rig.probe);
    rig.env = kel_test::signal_in_call_env({row.call, "RedisClient4open"});
    rig.env["KEL_EXIT_FLUSH_MS"] = kel_test::scaled_ms(5s);
    kel_test::ConsumerPeer consumer({});
    rig.start({"127.0.0.1:" + std::to_string(consumer.port())}, {"--log-level", "DEBUG"});
    send_what_arrives(rig, row.arrives);
    const std::optional<int> status = rig.node->wait(kel_test::scaled(60s));
    ASSERT_TRUE(status.has_value()) << "the node still runs after the signal\n" << rig.err();
    EXPECT_EQ(*status, 0) << rig.err();
    const std::string err = rig.err();
    ASSERT_NE(err.find(std::string(kel_test::kSignalLanded) + row.call), std::string::npos) << err;
    EXPECT_EQ(err.find(kInterrupted), std::string::npos) << err;
    if (row.arrives == Arrives::replay) {
        expect_replay_not_made(err, consumer.port());
        return;
    }
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_EQ(rig.probe.list("RUN1"), std::vector<std::string>{kel::encode_string(message("detector_scan_start", "RUN1", 0))});
}

INSTANTIATE_TEST_SUITE_P(Buffer, SignalInTheRedisConnect,
                         ::testing::Values(LandingCase{"start_poll", "poll", Arrives::start},
                                           LandingCase{"start_connect", "connect", Arrives::start},
                                           LandingCase{"replay_poll", "poll", Arrives::replay},
                                           LandingCase{"replay_connect", "connect", Arrives::replay}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
