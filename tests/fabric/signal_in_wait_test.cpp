// A signal while a program waits: a client for its reply (the merger_remote
// tool, panelctl in a GUI application's stand-in), and the command sender's
// exit flush. A signal makes no time-out and ends no flush: a client whose
// process goes on waits to its own deadline; one whose exit the signal
// starts still takes the reply within the exit's bound and says
// "interrupted" when the bound runs out first; the exit flush keeps its one
// bound and counts what it gives up. Each row's signal lands inside the
// named call (the signal_in_call shim) or is sent as the program waits.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kel/codec.hpp"
#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/signal_in_call.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"

using namespace std::chrono_literals;
using kel::Map;
using kel::Value;
using kel_test::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

std::string replaced(std::string text, const std::string& peer) {
    for (std::size_t at; (at = text.find("{peer}")) != std::string::npos;) text.replace(at, 6, peer);
    return text;
}

// The peer of a client: one that answers (the dynamic merger, a GUI node
// that echoes), or one that reads every request and never answers.
class Peer {
public:
    Peer(bool answers, bool merger, const kel_test::TempDir& home) : port_(kel_test::free_port()) {
        const std::string p = std::to_string(port_);
        if (!answers) {
            silent_ = std::make_unique<kel::Worker>(kel::ROUTER, "127.0.0.1", Value(port_), false);
        } else if (merger) {
            process_ = std::make_unique<ChildProcess>(kel_test::bin("kel_fabric"),
                                                      std::vector<std::string>{"-c", "127.0.0.1:" + p},
                                                      std::map<std::string, std::string>{{"HOME", home.str()}});
            EXPECT_TRUE(process_->wait_for_output("AlignWorkerStopDynamicRun name:", 20s)) << process_->err();
        } else {
            process_ = std::make_unique<ChildProcess>(kel_test::bin("worker_peer"),
                                                      std::vector<std::string>{"router-echo", p, "10"});
            EXPECT_TRUE(process_->wait_for_output("ready", 20s)) << process_->err();
        }
        EXPECT_TRUE(kel_test::wait_listening(port_, 20s));
    }
    int port() const { return port_; }
    // A silent peer: whether a request has reached it within `timeout`.
    bool got_request(std::chrono::milliseconds timeout) { return silent_->poll_in(timeout.count()); }

private:
    int port_;
    std::unique_ptr<kel::Worker> silent_;
    std::unique_ptr<ChildProcess> process_;
};

enum class Client {
    tool_status,        // merger_remote --status
    tool_reset_status,  // merger_remote --reset --status
    gui_ending,         // panelctl in a GUI whose SIGTERM starts its exit (kel's handlers)
    gui_going_on,       // panelctl in a GUI whose own SIGTERM handler lets it go on
};

enum class Signal {
    in_the_wait,  // the shim: inside the poll that waits for the (first) reply
    sigterm,      // sent once the request reached the (silent) peer
};

struct ReplyRow {
    const char* name;
    Client client;
    bool answers;  // whether the peer answers
    Signal signal;
    int status;
    std::vector<std::string> out;  // pieces of standard output; {peer} is tcp://127.0.0.1:<port>
    std::chrono::milliseconds at_least = 0ms;  // the client's run took at least this long
};

void PrintTo(const ReplyRow& r, std::ostream* os) { *os << r.name; }

bool is_tool(Client c) { return c == Client::tool_status || c == Client::tool_reset_status; }

class ReplyWaitSignal : public ::testing::TestWithParam<ReplyRow> {};

// How long a silent peer's client may wait for its reply here (no row
// reaches it: a signal never makes a time-out) and the exit's bound.
constexpr std::chrono::milliseconds kLongWait = 600s;
constexpr std::chrono::milliseconds kShortBound = 300ms;
constexpr std::chrono::milliseconds kGuiTimeout = 1500ms;

}  // namespace

TEST_P(ReplyWaitSignal, MakesNoTimeOut) {
    const ReplyRow& row = GetParam();
    kel_test::TempDir home;
    Peer peer(row.answers, is_tool(row.client), home);
    const std::string p = std::to_string(peer.port());
    std::map<std::string, std::string> env{
        {"HOME", home.str()},
        {"KEL_EXIT_FLUSH_MS", kel_test::scaled_ms(row.answers ? 60s : kShortBound)},
        {"KEL_REQ_TIMEOUT_MS", kel_test::scaled_ms(row.client == Client::gui_going_on && !row.answers ? kGuiTimeout
                                                                                                  : kLongWait)}};
    if (row.signal == Signal::in_the_wait) env = kel_test::signal_in_call_env({"zmq_poll", "await_reply"}, env);
    std::string program;
    std::vector<std::string> args;
    switch (row.client) {
        case Client::tool_status: program = "merger_remote", args = {"-c", "127.0.0.1:" + p, "--status"}; break;
        case Client::tool_reset_status:
            program = "merger_remote", args = {"-c", "127.0.0.1:" + p, "--reset", "--status"};
            break;
        case Client::gui_ending: program = "panelctl_call", args = {"kel", "127.0.0.1", p}; break;
        case Client::gui_going_on: program = "panelctl_call", args = {"own", "127.0.0.1", p}; break;
    }
    const auto started = Clock::now();
    ChildProcess client(kel_test::bin(program), args, env);
    if (row.signal == Signal::sigterm) {
        ASSERT_TRUE(peer.got_request(kel_test::scaled(30s))) << client.err();
        ::kill(client.pid(), SIGTERM);
    }
    const std::optional<int> status = client.wait(kel_test::scaled(60s));
    const auto took = Clock::now() - started;
    ASSERT_TRUE(status.has_value()) << "the client did not end\n" << client.out() << client.err();
    const std::string out = client.out(), err = client.err();
    EXPECT_EQ(*status, row.status) << out << err;
    for (const std::string& piece : row.out)
        EXPECT_TRUE(has(out, replaced(piece, "tcp://127.0.0.1:" + p))) << "no " << piece << " in\n" << out << err;
    if (row.signal == Signal::in_the_wait) {
        EXPECT_TRUE(has(err, kel_test::kSignalLanded + std::string("zmq_poll"))) << "the signal never landed\n" << err;
    }
    if (row.at_least == 0ms) {
        EXPECT_FALSE(has(out + err, "no reply within")) << out << err;
    }
    EXPECT_GE(took, kel_test::scaled(row.at_least)) << "the wait was cut short";
}

INSTANTIATE_TEST_SUITE_P(
    Clients, ReplyWaitSignal,
    ::testing::Values(
        // The reply comes within the exit's bound: printed, and the tool ends.
        ReplyRow{"ToolTakesTheReplyAndEnds", Client::tool_status, true, Signal::in_the_wait, 0,
                 {R"(状态: {"status": "success")"}},
        // An action not sent before the exit is not sent, and says so.
        ReplyRow{"ToolSendsNoMoreOnceEnding", Client::tool_reset_status, true, Signal::in_the_wait, 1,
                 {R"(复位端点: {"status": "success")",
                  "错误: the merger at {peer}: interrupted: the process is ending; the request was not sent"}},
        ReplyRow{"EndingGuiTakesTheReply", Client::gui_ending, true, Signal::in_the_wait, 0,
                 {R"(reply: {"type": "gui_scan_start"})"}},
        ReplyRow{"GuiGoingOnTakesTheReply", Client::gui_going_on, true, Signal::in_the_wait, 0,
                 {R"(reply: {"type": "gui_scan_start"})"}},
        // A silent peer: the exit's bound runs out, long before the reply's own deadline.
        ReplyRow{"ToolInterruptedWhenTheBoundRunsOut", Client::tool_status, false, Signal::in_the_wait, 1,
                 {"错误: the merger at {peer}: interrupted: the process is ending and the exit's bound "
                  "(KEL_EXIT_FLUSH_MS=" + kel_test::scaled_ms(kShortBound) + ") ran out before the reply came; "
                  "the node may still act on the request"}},
        ReplyRow{"EndingGuiInterruptedWhenTheBoundRunsOut", Client::gui_ending, false, Signal::in_the_wait, 1,
                 {"error: interrupted: {peer}: interrupted: the process is ending and the exit's bound"}},
        // A GUI that goes on: a real time-out, at the wait's own deadline.
        ReplyRow{"GuiGoingOnTimesOutAtItsDeadline", Client::gui_going_on, false, Signal::in_the_wait, 1,
                 {"error: timeout: {peer}: no reply within " + kel_test::scaled_ms(kGuiTimeout) + " ms"},
                 kGuiTimeout},
        // SIGTERM as the client waits: it ends as its exit says, never killed.
        ReplyRow{"ToolEndsOnSigterm", Client::tool_status, false, Signal::sigterm, 1,
                 {"错误: the merger at {peer}: interrupted: the process is ending and the exit's bound"}},
        ReplyRow{"EndingGuiEndsOnSigterm", Client::gui_ending, false, Signal::sigterm, 1,
                 {"error: interrupted: {peer}: interrupted: the process is ending and the exit's bound"}}),
    [](const ::testing::TestParamInfo<ReplyRow>& info) { return std::string(info.param.name); });

namespace {

struct FlushRow {
    const char* name;
    const char* mode;  // one_shot_sender's: command (kel_send_cmd) or endpoint (a closed DEALER)
    kel_test::SignalInCall landing;
    bool peer;  // whether a peer binds once the sender is in its exit flush
};

void PrintTo(const FlushRow& r, std::ostream* os) { *os << r.name; }

class ExitFlushSignal : public ::testing::TestWithParam<FlushRow> {};

}  // namespace

// The sender's record waits for a peer that binds only once the sender is in
// its exit flush, and a signal lands inside the flush: the record still
// arrives, the sender ends with status 0; with no peer, the flush waits its
// whole bound and names the record it gives up.
TEST_P(ExitFlushSignal, KeepsItsBoundAndCountsWhatItGivesUp) {
    const FlushRow& row = GetParam();
    kel_test::TempDir home;
    std::filesystem::create_directories(home / ".kel");
    std::ofstream(home / ".kel" / "runId.txt") << "RUN0000000007";
    const int port = kel_test::free_port();
    const std::chrono::milliseconds bound = row.peer ? kel_test::scaled(60s) : kel_test::scaled(1500ms);
    ChildProcess sender(kel_test::bin("one_shot_sender"), {row.mode, std::to_string(port)},
                        kel_test::signal_in_call_env(
                            row.landing, {{"HOME", home.str()}, {"KEL_EXIT_FLUSH_MS", std::to_string(bound.count())}}));
    ASSERT_TRUE(sender.wait_for_output("sent", kel_test::scaled(30s))) << sender.err();
    const auto flushing = Clock::now();
    std::optional<kel::Worker> node;
    if (row.peer) node.emplace(kel::ROUTER, "127.0.0.1", Value(port), false);
    const std::optional<int> status = sender.wait(bound + kel_test::scaled(30s));
    const auto took = Clock::now() - flushing;
    ASSERT_TRUE(status.has_value()) << sender.err();
    EXPECT_EQ(*status, 0) << sender.err();
    const std::string err = sender.err();
    EXPECT_TRUE(has(err, kel_test::kSignalLanded + std::string(row.landing.call))) << "the signal never landed\n"
                                                                                    << err;
    if (row.peer) {
        ASSERT_TRUE(node->poll_in(kel_test::scaled(30s).count())) << "the record never arrived\n" << err;
        const std::vector<kel::Bytes> frames = node->recv_multipart();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(kel::decode(frames[1].buf).get("type"), Value("gui_scan_start"));
        EXPECT_FALSE(has(err, "ran out")) << err;
    } else {
        EXPECT_GE(took, bound / 2) << "the flush was cut short";
        EXPECT_TRUE(has(err, "one-shot commands: the exit's bound (KEL_EXIT_FLUSH_MS=" + std::to_string(bound.count()) +
                                 ") ran out: 1 messages did not leave for their outputs and are given up (1 for output "
                                 "tcp://127.0.0.1:" + std::to_string(port) + ")"))
            << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandSender, ExitFlushSignal,
    ::testing::Values(
        // The flush's wait for the one-shot records to leave.
        FlushRow{"CommandSignalInTheWait", "command", {"zmq_poll", "flush_one_shots"}, true},
        // The context's end, once the record has left.
        FlushRow{"CommandSignalInTheContextsEnd", "command", {"zmq_ctx_term"}, true},
        // The context's end hands over what a closed endpoint still holds.
        FlushRow{"ClosedEndpointSignalInTheContextsEnd", "endpoint", {"zmq_ctx_term"}, true},
        // No peer ever: the whole bound, then the record named as given up.
        FlushRow{"CommandWithoutPeerSignalInTheWait", "command", {"zmq_poll", "flush_one_shots"}, false}),
    [](const ::testing::TestParamInfo<FlushRow>& info) { return std::string(info.param.name); });
