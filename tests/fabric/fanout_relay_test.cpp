// The fan-out relay beside destinations that take nothing: one absent
// (nothing listens at its address) and one paused (a consumer process
// stopped with SIGSTOP before the relay connected to it), next to a live one.
// The live one gets every message while the others take nothing, as long as
// what the relay holds for them stays within its byte budget; past it the
// relay holds its source back and drops nothing. The paused one gets every
// message once it is resumed and is never given up; the absent one is given
// up with one ERROR line. SIGTERM ends the relay with status 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

#include "kel/fabric/worker.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/time_factor.hpp"

using namespace std::chrono_literals;

namespace {

// The payload of message `i`: its number, padded to `size` bytes.
std::string payload(std::size_t i, std::size_t size) {
    std::string p = "m" + std::to_string(i) + ":";
    p.resize(std::max(size, p.size()), 'x');
    return p;
}

struct Row {
    const char* name;
    std::size_t messages;
    std::size_t size;
    // KEL_MERGER_QUEUE_BYTES; empty: the default (1 GiB).
    std::string budget;
};

class RelayBesideStalledDestinations : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(RelayBesideStalledDestinations, TheLiveOneGetsEverythingAndNothingIsDropped) {
    const Row& row = GetParam();
    const int source_port = kel_test::free_port();
    const int absent = kel_test::free_port();  // reserved for this test: nothing listens there
    kel_test::Pusher source(source_port, true);
    kel_test::RouterSink live;
    // The paused consumer: bound, then stopped before the relay is started,
    // with a small receive buffer so that little of the stream hides in its kernel.
    kel_test::ConsumerPeer paused({.hwm = 4, .rcvbuf = 4096});
    paused.pause();

    std::map<std::string, std::string> env{{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(1000ms)}};
    if (!row.budget.empty()) env["KEL_MERGER_QUEUE_BYTES"] = row.budget;
    const std::string absent_address = "tcp://127.0.0.1:" + std::to_string(absent);
    const std::string paused_address = "tcp://127.0.0.1:" + std::to_string(paused.port());
    kel_test::ChildProcess relay(kel_test::bin("kel_run"),
                                 {"kel_1pm_wrapper", "127.0.0.1", std::to_string(source_port), "127.0.0.1",
                                  std::to_string(live.port()), "127.0.0.1", std::to_string(absent), "127.0.0.1",
                                  std::to_string(paused.port())},
                                 env);
    ASSERT_TRUE(relay.wait_for_output("kel parameter:", 20s)) << relay.err();

    // Past the budget the relay stops reading, and these sends wait until the paused one takes again.
    std::thread sender([&] {
        for (std::size_t i = 0; i < row.messages; ++i) source.send(payload(i, row.size));
    });
    struct Join {
        std::thread& t;
        kel_test::ConsumerPeer& p;
        ~Join() {
            p.resume();
            if (t.joinable()) t.join();
        }
    } join{sender, paused};

    // The absent one is given up once, with its count; the paused one, connected, never is.
    ASSERT_TRUE(relay.wait_for_error(absent_address + " had no connection for", 60s)) << relay.err();

    const bool within_budget = row.budget.empty();
    if (within_budget) {
        // Everything reaches the live one while the paused one still takes nothing.
        const std::vector<kel::Value> got = live.take(row.messages, 60s);
        ASSERT_EQ(got.size(), row.messages) << relay.err();
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], kel::Value(kel::List{kel::Bytes(std::string_view(payload(i, row.size)))})) << i;
        EXPECT_TRUE(paused.records().empty());
    }
    paused.resume();
    if (!within_budget) {
        const std::vector<kel::Value> got = live.take(row.messages, 60s);
        ASSERT_EQ(got.size(), row.messages) << relay.err();
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], kel::Value(kel::List{kel::Bytes(std::string_view(payload(i, row.size)))})) << i;
    }
    ASSERT_TRUE(paused.wait_until([&](const std::vector<kel::Value>& r) { return r.size() >= row.messages; }, 60s))
        << paused.records().size() << " of " << row.messages << "\n" << relay.err();
    EXPECT_EQ(paused.records().size(), row.messages);
    sender.join();

    ::kill(relay.pid(), SIGTERM);
    EXPECT_EQ(relay.wait(60s), 0) << relay.err();
    const std::string err = relay.err();
    EXPECT_EQ(kel_test::occurrences(err, absent_address + " had no connection for"), 1u) << err;
    const std::string given_up = absent_address + " had no connection for " + env.at("KEL_PEER_WAIT_MS") +
                                 " ms; given up for the relayed stream until it connects again: ";
    const auto line = err.find(given_up);
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.find(" messages it did not get", line), std::string::npos) << err;
    EXPECT_EQ(kel_test::occurrences(err, paused_address + " had no connection"), 0u) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    FanOutRelay, RelayBesideStalledDestinations,
    ::testing::Values(
        // More messages than ZeroMQ's default queue of 1000, so a relay that
        // waited on a full queue would stall the live one.
        Row{"WithinTheByteBudget", 2500, 1000, ""},
        // The paused one's share passes the budget many times over (64 KiB
        // messages against 256 KiB): the source is held back until it takes again.
        Row{"PastTheByteBudget", 300, 64 * 1024, "262144"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
