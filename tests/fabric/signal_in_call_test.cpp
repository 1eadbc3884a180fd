// A SIGTERM that lands inside any ZeroMQ call of a program only starts its
// exit (the mergers, the relay, the EPICS monitor node): the program ends with status 0 and keeps its exit's promise. Each row
// names a program and one of its calls; the signal_in_call shim (LD_PRELOAD)
// raises the signal inside that call, which then fails with EINTR, as it does
// when the kernel delivers a signal there.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/codec.hpp"
#include "kel/fabric.hpp"
#include "kel_test/ca_ioc.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

constexpr int kRecords = 60;  // collects fed, after the scan's start

struct Ports {
    int input = kel_test::free_port();
    int control = kel_test::free_port();
};

std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }

using Landing = kel_test::SignalInCall;

enum class Trigger {
    traffic,  // the call comes amid the records fed
    command,  // the call comes with a control command, sent once every record was forwarded
};

struct CallRow {
    const char* name;
    const char* program;
    // The command line: the ports, the fast output and the slow one.
    std::vector<std::string> (*args)(const Ports&, int fast, int slow);
    Landing landing;
    Trigger trigger;
    bool relay = false;  // fed by a PUSH source with raw frames instead of a DEALER with records
};

void PrintTo(const CallRow& r, std::ostream* os) { *os << r.name; }

std::vector<std::string> dynamic_merger(const Ports& p, int fast, int slow) {
    return {"-n", "merger", "-c", at(p.control), "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> stop_merger(const Ports& p, int fast, int slow) {
    return {"AlignWorkerStopRun", "-n", "merger", "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> ack_merger(const Ports& p, int fast, int slow) {
    return {"AlignWorkerStopRunAck", "-n", "merger", "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> plain_merger(const Ports& p, int fast, int slow) {
    return {"AlignWorkerRun", "-n", "merger", "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> cycle_merger(const Ports& p, int fast, int slow) {
    return {"error", "-n", "merger", "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> blocking_cycle_merger(const Ports& p, int fast, int slow) {
    return {"error2", "-n", "merger", "-i", at(p.input), "-o", at(fast), at(slow)};
}
std::vector<std::string> relay(const Ports& p, int fast, int slow) {
    return {"kel_1pm_wrapper", "127.0.0.1", std::to_string(p.input), "127.0.0.1", std::to_string(fast),
            "127.0.0.1", std::to_string(slow)};
}

// The relay's frames: frame i is 1000 + i bytes, so that its place shows
// in what a consumer got.
constexpr std::size_t kRelayBase = 1000;

Value collect(int n) {
    return Map{{"type", "detector_scan_collect"}, {"scan_id", 41}, {"scan_type", "sweep"}, {"n", n}};
}
const Value kScanStart = Map{{"type", "detector_scan_start"}, {"scan_id", 41}, {"scan_type", "sweep"}};

// The place of a record among those fed: 0 for the start, n + 1 for a
// collect; the relay's frame i at i. -1 for anything else.
long place_of(const Value& r) {
    if (r.is_map()) {
        if (r.get("type") == Value("detector_scan_start")) return 0;
        const Value n = r.get("n");
        return n.is_int() ? n.as_int() + 1 : -1;
    }
    if (r.is_list() && r.as_list().size() == 1) {
        const Value& frame = r.as_list().front();
        if (frame.is_bytes()) return static_cast<long>(frame.as_bytes().size()) - static_cast<long>(kRelayBase);
        // as the consumer process prints it: "<bytes N>"
        if (frame.is_text() && frame.as_text().starts_with("<bytes "))
            return std::atol(frame.as_text().c_str() + 7) - static_cast<long>(kRelayBase);
    }
    return -1;
}

// What an open scan's cycle sends when it got nothing (AlignWorkerStop_error
// waits at most a second for a turn) is none of the records fed.
std::vector<long> places(const std::vector<Value>& records) {
    std::vector<long> out;
    for (const Value& r : records)
        if (!(r.is_map() && r.as_map().empty())) out.push_back(place_of(r));
    return out;
}

std::vector<long> first_places(std::size_t count) {
    std::vector<long> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<long>(i));
    return out;
}

class SignalInCall : public ::testing::TestWithParam<CallRow> {};

}  // namespace

// The program reads the records fed (and a control command), the signal
// lands inside the row's call: the program ends with status 0, and whatever
// it forwarded reached both its outputs, the slow one too (its exit hands
// every message over within its bound), in the order fed and with nothing
// left out; a command is answered.
TEST_P(SignalInCall, OnlyStartsTheExitAndItsPromiseIsKept) {
    const CallRow& row = GetParam();
    kel_test::TempDir home;
    Ports ports;
    kel_test::RouterSink fast;
    kel_test::ConsumerPeer slow({.pace = 10ms});
    kel_test::ChildProcess program(kel_test::bin(row.program), row.args(ports, fast.port(), slow.port()),
                                   kel_test::signal_in_call_env(row.landing, {{"HOME", home.str()},
                                                                              {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(60s)},
                                                                              {"KEL_PEER_WAIT_MS", "600000"}}));
    ASSERT_TRUE(program.wait_for_output("\n", 20s)) << program.err();
    std::vector<Value> got;  // by the fast output
    auto take_fast = [&](std::chrono::milliseconds timeout) {
        std::optional<Value> r = fast.next(timeout);
        if (r) got.push_back(std::move(*r));
        return r.has_value();
    };
    {
        std::optional<kel_test::Pusher> source;
        std::unique_ptr<kel::Worker> sender;
        if (row.relay) {
            source.emplace(ports.input, true);
            for (int i = 0; i <= kRecords; ++i) source->send(std::string(kRelayBase + i, 'x'));
        } else {
            ASSERT_TRUE(kel_test::wait_listening(ports.input, 20s));
            sender = std::make_unique<kel::Worker>(kel::DEALER, "127.0.0.1", Value(ports.input), true, nullptr,
                                                   std::nullopt, kel::Worker::Options{{ZMQ_LINGER, 0}});
            sender->send_dumps(kScanStart);
            for (int i = 0; i < kRecords; ++i) sender->send_dumps(collect(i));
        }
        if (row.trigger == Trigger::command) {
            while (got.size() < kRecords + 1 && take_fast(60s)) {
            }
            ASSERT_EQ(got.size(), kRecords + 1u) << program.err();
            kel::Worker req(kel::REQ, "127.0.0.1", Value(ports.control), true, nullptr, std::nullopt,
                            {{ZMQ_LINGER, 0}});
            req.send_dumps(Map{{"type", "status"}});
            ASSERT_TRUE(req.poll_in(kel_test::scaled(60s).count())) << "the command got no answer\n" << program.err();
            EXPECT_EQ(req.recv_loads().get("status"), Value("success")) << program.err();
        }
        const std::optional<int> status = program.wait(kel_test::scaled(120s));
        ASSERT_TRUE(status.has_value()) << program.err();
        EXPECT_EQ(*status, 0) << program.err();
    }
    const std::string err = program.err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string(row.landing.call)), std::string::npos)
        << "the signal never landed in the call\n"
        << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
    EXPECT_EQ(err.find("ran out"), std::string::npos) << err;
    // The program has ended, once its exit handed everything to this host's
    // kernel: what it sent is here, or comes within moments.
    while (take_fast(kel_test::scaled(500ms))) {
    }
    const std::vector<long> forwarded = places(got);
    EXPECT_FALSE(forwarded.empty()) << err;
    EXPECT_EQ(forwarded, first_places(forwarded.size())) << err;
    EXPECT_TRUE(slow.wait_until([&](const std::vector<Value>& r) { return r.size() >= got.size(); }, 120s))
        << slow.records().size() << " of " << got.size() << "\n"
        << err;
    EXPECT_EQ(places(slow.records()), places(got)) << err;
}

INSTANTIATE_TEST_SUITE_P(
    StopSignal, SignalInCall,
    ::testing::Values(
        // The dynamic merger: its control endpoint's receive and reply, its poll.
        CallRow{"DynamicMergerControlReceive", "kel_fabric", dynamic_merger,
                {"zmq_msg_recv", "serve_control", nullptr, 0}, Trigger::command},
        CallRow{"DynamicMergerControlReply", "kel_fabric", dynamic_merger,
                {"zmq_msg_send", "serve_control", nullptr, 0}, Trigger::command},
        CallRow{"DynamicMergerInputFirstFrame", "kel_fabric", dynamic_merger,
                {"zmq_msg_recv", "recv_routed", "first", 20}, Trigger::traffic},
        CallRow{"DynamicMergerPoll", "kel_fabric", dynamic_merger, {"zmq_poll", "poll_once", nullptr, 30},
                Trigger::traffic},
        // The stop mergers: an input's first frame and the rest, an output's send, ZMQ_RCVMORE.
        CallRow{"StopMergerInputFirstFrame", "kel_run", stop_merger, {"zmq_msg_recv", "recv_routed", "first", 20},
                Trigger::traffic},
        CallRow{"StopMergerInputRest", "kel_run", stop_merger, {"zmq_msg_recv", "recv_routed", "rest", 20},
                Trigger::traffic},
        CallRow{"StopMergerOutputSend", "kel_run", stop_merger, {"zmq_msg_send", "try_send", nullptr, 20},
                Trigger::traffic},
        CallRow{"AckMergerMoreFrames", "kel_run", ack_merger, {"zmq_getsockopt", "recv_routed", nullptr, 10},
                Trigger::traffic},
        CallRow{"PlainMergerInputFirstFrame", "kel_run", plain_merger, {"zmq_msg_recv", "recv_routed", "first", 20},
                Trigger::traffic},
        CallRow{"PlainMergerPoll", "kel_run", plain_merger, {"zmq_poll", "wait_for", nullptr, 20}, Trigger::traffic},
        // The cycle mergers: a message's first frame, an output's send, the poll.
        CallRow{"CycleMergerFirstFrame", "cycle_merger_host", cycle_merger,
                {"zmq_msg_recv", "recv_routed", "first", 20}, Trigger::traffic},
        CallRow{"CycleMergerOutputSend", "cycle_merger_host", cycle_merger, {"zmq_msg_send", "try_send", nullptr, 20},
                Trigger::traffic},
        CallRow{"BlockingCycleMergerFirstFrame", "cycle_merger_host", blocking_cycle_merger,
                {"zmq_msg_recv", "recv_routed", "first", 20}, Trigger::traffic},
        CallRow{"BlockingCycleMergerPoll", "cycle_merger_host", blocking_cycle_merger,
                {"zmq_poll", "wait_inputs", nullptr, 20}, Trigger::traffic},
        // The relay: its source's receive, its outputs' send and ZMQ_EVENTS.
        CallRow{"RelayReceive", "kel_run", relay, {"zmq_msg_recv", "recv_multipart", nullptr, 20}, Trigger::traffic,
                true},
        CallRow{"RelaySend", "kel_run", relay, {"zmq_msg_send", "PacedOutput", nullptr, 20}, Trigger::traffic, true},
        CallRow{"RelayEvents", "kel_run", relay, {"zmq_getsockopt", "socket_events", nullptr, 20}, Trigger::traffic,
                true}),
    [](const ::testing::TestParamInfo<CallRow>& info) { return std::string(info.param.name); });

// The EPICS monitor node: a SIGTERM inside its receive of a scan's start
// (either frame): the start still reaches its output, and it ends with status 0.
TEST(StopSignal, ASignalInsideTheEpicsMonitorNodesReceiveOnlyStartsItsExit) {
    constexpr const char* kPv = "bl:signal:energy";
    kel_test::CaIoc ioc({{kPv, "double", "10"}});
    kel_test::TempDir home;
    for (const char* frame : {"first", "rest"}) {
        SCOPED_TRACE(frame);
        Ports ports;
        kel_test::RouterSink fast;
        std::map<std::string, std::string> env{{"HOME", home.str()}, {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(60s)}};
        env.insert(ioc.client_env().begin(), ioc.client_env().end());
        kel_test::ChildProcess program(
            kel_test::bin("pvWatchNode"),
            {"-n", "pvs", "-pv", kPv, "-i", "127.0.0.1", "-p", std::to_string(ports.input), "-o", at(fast.port())},
            kel_test::signal_in_call_env({"zmq_msg_recv", "recv_multipart", frame}, env));
        ASSERT_TRUE(program.wait_for_output("\n", 20s)) << program.err();
        ASSERT_TRUE(kel_test::wait_listening(ports.input, 20s));
        const Value start = Map{{"type", "detector_scan_start"}, {"scan_id", 5}, {"scan_type", "sweep"},
                                {"frame_count_start", 0}, {"frame_count", 3}};
        kel::Worker sender(kel::DEALER, "127.0.0.1", Value(ports.input), true, nullptr, std::nullopt,
                           {{ZMQ_LINGER, 5000}});
        sender.send_dumps(start);
        const std::optional<Value> got = fast.next(kel_test::scaled(60s));
        ASSERT_TRUE(got.has_value()) << program.err();
        EXPECT_EQ(*got, start);
        EXPECT_EQ(program.wait(kel_test::scaled(60s)), 0) << program.err();
        const std::string err = program.err();
        EXPECT_NE(err.find(kel_test::kSignalLanded + std::string("zmq_msg_recv")), std::string::npos) << err;
        EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
    }
}

// A SIGTERM inside an option the connection monitor of a merger's output sets
// as the merger starts: the option is set again, and the signal only starts
// the merger's exit (status 0). (The first option set under the watch is
// ZeroMQ's own, inside zmq_socket_monitor, where no signal can interrupt it.)
TEST(StopSignal, ASignalInsideAMonitorsOptionOnlyStartsTheExit) {
    kel_test::TempDir home;
    Ports ports;
    kel_test::RouterSink out;
    kel_test::ChildProcess program(
        kel_test::bin("kel_run"), stop_merger(ports, out.port(), kel_test::free_port()),
        kel_test::signal_in_call_env({"zmq_setsockopt", "MonitorReader5watch", nullptr, 1},
                                     {{"HOME", home.str()}, {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(2s)}}));
    EXPECT_EQ(program.wait(kel_test::scaled(60s)), 0) << program.err();
    const std::string err = program.err();
    EXPECT_NE(err.find(kel_test::kSignalLanded + std::string("zmq_setsockopt")), std::string::npos) << err;
    EXPECT_EQ(err.find("Interrupted system call"), std::string::npos) << err;
}
