// The merger_remote tool against a running kel_fabric: the fixed order of
// its actions and their lines, failures inside and outside the guarded block,
// a merger that never answers, and MergerRemote's own records.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kel_test/ports.hpp"
#include "kel_test/time_factor.hpp"
#include "running_merger.hpp"

using namespace remote_test;
using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;
using kel_test::ChildProcess;

namespace {

// Exit status, standard output and standard error of one merger_remote run.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// Runs merger_remote to its end within 30 s. A run that does not end records a failure and reports
// status -1, so the caller's status check fails too instead of reading an empty optional.
ToolRun tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    ChildProcess p(kel_test::bin("merger_remote"), args, env);
    auto status = p.wait(30s);
    EXPECT_TRUE(status) << "merger_remote did not end";
    return {status.value_or(-1), p.out(), p.err()};
}

// Splits on '\n' with no trailing empty piece: "a\nb\n" and "a\nb" both give {"a","b"}, and ""
// gives none. An inner empty line, as in "a\n\nb", stays as "".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        // When end is npos, end - from is still huge, so substr takes the rest of the text.
        out.push_back(text.substr(from, end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out;
}

}  // namespace

// The actions are given as status, reset, add-output, add-input, yet the lines come out as
// add-input, add-output, reset, status, one line each.
TEST(MergerRemoteTool, ActionsRunInTheirFixedOrderOneLineEach) {
    RunningMerger merger;
    const int in = kel_test::free_port(), out = kel_test::free_port();
    const std::string padded = "0" + std::to_string(in);  // the port as typed shows in the line
    ToolRun r = tool({"--status", "--reset", "--add-output", "127.0.0.1", std::to_string(out), "--add-input", "127.0.0.1",
                  padded, "-c", addr(merger.control_port())});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    // The label keeps the typed text "0<in>", while the merger's message shows the port as a
    // number, without the leading zero.
    EXPECT_EQ(got[0], "添加输入端点 127.0.0.1:" + padded +
                          R"(: {"status": "success", "message": "Successfully added input endpoint 127.0.0.1:)" +
                          std::to_string(in) + R"("})");
    EXPECT_EQ(got[1], "添加输出端点 127.0.0.1:" + std::to_string(out) +
                          R"(: {"status": "success", "message": "Successfully added output endpoint 127.0.0.1:)" +
                          std::to_string(out) + R"("})");
    EXPECT_EQ(got[2], R"(复位端点: {"status": "success", "message": "All endpoints reset successfully"})");
    // Empty inputs and outputs here show that the reset ran after both adds.
    EXPECT_EQ(got[3], R"(状态: {"status": "success", "inputs": [], "outputs": [], "stream_count": 0})");
}

// Status 1 follows a local failure or any reply whose status is error; an error reply still lets
// the later actions run.
TEST(MergerRemoteTool, StatusOneWhenAnActionFailedOrWasAnsweredWithAnError) {
    RunningMerger merger;
    const std::string c = addr(merger.control_port());
    const std::string filtered = std::to_string(kel_test::free_port());
    const std::string twice = std::to_string(kel_test::free_port());
    const std::string nobody = addr(kel_test::free_port());  // no merger listens there
    // The same scaled wait is passed to the tool and expected, as text, in its timeout message.
    const std::string wait = kel_test::scaled_ms(300ms);
    struct Case {
        const char* name;
        std::string control;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::vector<std::string> line_starts;
    };
    // Rows share one merger and run in order, and some depend on earlier ones. After "filter
    // words" adds the filtered port, the next row's identical add-output gets an error reply.
    // After "every action answered" adds the twice port, the next row's add-input is refused as
    // existing.
    std::vector<Case> table = {
        {"an output without a port stops before the status", c, {"--add-output", "0.0.0.0", "--status"}, {}, 1,
         {"错误: "}},
        {"filter words", c, {"--add-output", "127.0.0.1", filtered, "ladder", "sweep"}, {}, 0,
         {"添加输出端点 127.0.0.1:" + filtered + R"(: {"status": "success")"}},
        {"an error reply is a reply: the next action runs", c, {"--add-output", "127.0.0.1", filtered, "--status"}, {}, 1,
         {"添加输出端点 127.0.0.1:" + filtered + R"(: {"status": "error", "message": "Output endpoint 127.0.0.1:)" +
              filtered + " already exists\"}",
          "状态: "}},
        {"every action answered with success", c, {"--add-input", "127.0.0.1", twice, "--status"}, {}, 0,
         {"添加输入端点 127.0.0.1:" + twice + R"(: {"status": "success")", R"(状态: {"status": "success")"}},
        {"an input that already exists", c, {"--add-input", "127.0.0.1", twice, "--status"}, {}, 1,
         {"添加输入端点 127.0.0.1:" + twice + R"(: {"status": "error", "message": "Input endpoint 127.0.0.1:)" +
              twice + " already exists\"}",
          R"(状态: {"status": "success")"}},
        {"no merger answering", nobody, {"--status"}, {{"KEL_REQ_TIMEOUT_MS", wait}}, 1,
         {"错误: the merger at tcp://" + nobody + ": no reply within " + wait + " ms"}},
    };
    for (const auto& c_ : table) {
        SCOPED_TRACE(c_.name);
        // -c and the row's control address always come before the row's own arguments.
        std::vector<std::string> args{"-c", c_.control};
        args.insert(args.end(), c_.args.begin(), c_.args.end());
        ToolRun r = tool(args, c_.env);
        EXPECT_EQ(r.status, c_.status) << r.out << r.err;
        std::vector<std::string> got = lines(r.out);
        ASSERT_EQ(got.size(), c_.line_starts.size()) << r.out;
        // rfind(prefix, 0) can only match at position 0, so a result of 0 means the line starts
        // with the prefix.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c_.line_starts[i], 0), 0u) << got[i];
    }
    // the filtered output was added with both words
    EXPECT_TRUE(merger.process().wait_for_error("Added output endpoint 127.0.0.1:" + filtered + " with filter ['ladder', 'sweep']", 10s));
}

TEST(MergerRemoteTool, AnUnusableReplyTimeoutIsAFailure) {
    RunningMerger merger;
    // Letters, zero, a negative number and an empty text are each unusable as a reply timeout.
    for (const std::string bad : {"abc", "0", "-5", ""}) {
        SCOPED_TRACE("KEL_REQ_TIMEOUT_MS='" + bad + "'");
        // --reset is used so that any command reaching the merger would leave its reset line in
        // the merger's log; the check after the loop finds none.
        ToolRun r = tool({"-c", addr(merger.control_port()), "--reset"}, {{"KEL_REQ_TIMEOUT_MS", bad}});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Output and error are searched together, since the message may be on either stream.
        EXPECT_NE((r.out + r.err).find("KEL_REQ_TIMEOUT_MS"), std::string::npos) << r.out << r.err;
    }
    // none of them was carried out
    EXPECT_EQ(merger.process().err().find("All endpoints have been reset"), std::string::npos);
}

// A refused line must end with status 2, print nothing on stdout and write something to stderr.
TEST(MergerRemoteTool, RefusedCommandLinesAndControlAddressesSendNothing) {
    RunningMerger merger;
    const std::string port = std::to_string(merger.control_port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    std::vector<Case> table = {
        {"no control", {"--status"}, 2},
        {"an undeclared option", {"-c", "127.0.0.1:" + port, "--statos"}, 2},
        {"add-input with one value", {"-c", "127.0.0.1:" + port, "--add-input", "0.0.0.0"}, 2},
        {"control without a port", {"-c", "127.0.0.1", "--reset"}, 2},
        {"control with two colons", {"-c", "::1:" + port, "--reset"}, 2},
        {"control port of letters", {"-c", "127.0.0.1:x", "--reset"}, 2},
        {"control port above 65535", {"-c", "127.0.0.1:" + std::to_string(merger.control_port() + 65536), "--reset"}, 2},
        {"control port 0", {"-c", "127.0.0.1:0", "--reset"}, 2},
        {"add-input port of letters", {"-c", "127.0.0.1:" + port, "--add-input", "0.0.0.0", "50x1", "--status"}, 2},
        {"add-input port above 65535", {"-c", "127.0.0.1:" + port, "--add-input", "0.0.0.0", "70000", "--status"}, 2},
        {"add-output negative port", {"-c", "127.0.0.1:" + port, "--add-output", "0.0.0.0", "-5", "--status"}, 2},
        {"control with an empty host", {"-c", ":" + port, "--reset"}, 2},
        {"control host not an IPv4 address", {"-c", "127.0.0.256:" + port, "--reset"}, 2},
        {"add-output with an empty host", {"-c", "127.0.0.1:" + port, "--add-output", "", port, "--status"}, 2},
        {"add-input host not an IPv4 address", {"-c", "127.0.0.1:" + port, "--add-input", "999.1.1.1", port}, 2},
        {"add-input with a blank host", {"-c", "127.0.0.1:" + port, "--add-input", " ", port}, 2},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
    // none of them reached the merger: it still has nothing and was never reset
    EXPECT_EQ(merger.remote().get_status().get("inputs"), Value(List{}));
    EXPECT_EQ(merger.process().err().find("All endpoints have been reset"), std::string::npos);
}

TEST(MergerRemoteTool, AMergerThatNeverAnswersIsAnErrorLineAndStatusOneAfterTheBound) {
    // a REP endpoint that takes the command and never replies
    kel::Worker silent(kel::REP, "127.0.0.1", kel_test::free_port(), false);
    const std::string wait = kel_test::scaled_ms(300ms);
    // By the fixed order the reset runs first; its timeout ends the run, so the status is never
    // sent and only one line is printed.
    ToolRun r = tool({"-c", addr(silent.port.as_int()), "--status", "--reset"}, {{"KEL_REQ_TIMEOUT_MS", wait}});
    EXPECT_EQ(r.status, 1);
    // The whole of stdout is this one error line, with the note that the node may still act on the
    // request.
    EXPECT_EQ(r.out, "错误: the merger at tcp://" + addr(silent.port.as_int()) + ": no reply within " + wait +
                         " ms; the node may still act on the request\n");
    // the reset (which runs before the status) did arrive; the status was never sent
    ASSERT_TRUE(silent.poll_in(5000));
    EXPECT_EQ(silent.recv_loads(), Value(Map{{"type", "reset"}}));
}

TEST(MergerRemoteClient, CommandsAsSentAndSetupEndpointsSteps) {
    // a REP peer that answers every command with the command itself
    kel::Worker echo(kel::REP, "127.0.0.1", kel_test::free_port(), false);
    // The port is passed as text here, while the worker exposes it as a Value.
    kel::MergerRemote remote("127.0.0.1", std::to_string(echo.port.as_int()));
    std::atomic<bool> stop{false};
    // Each remote call blocks until it gets a reply, so the echo peer runs on its own thread. It
    // polls 50 ms at a time so that it sees stop soon after it is set.
    std::thread peer([&] {
        while (!stop)
            if (echo.poll_in(50)) echo.send_dumps(echo.recv_loads());
    });
    // With no filter given, the sent command has no filter key at all.
    EXPECT_EQ(remote.add_output_endpoint("0.0.0.0", 6001),
              Value(Map{{"type", "add_output"}, {"ip", "0.0.0.0"}, {"port", 6001}}));
    EXPECT_EQ(remote.add_output_endpoint("0.0.0.0", 6001, List{"sweep"}).get("filter"), Value(List{"sweep"}));
    // A port given as text is sent as that text, "5001", not as a number.
    EXPECT_EQ(remote.add_input_endpoint("0.0.0.0", "5001").get("port"), Value("5001"));
    // Empty lists with false give no steps at all. The next call, without that argument, starts
    // with a reset step, so false leaves the reset out.
    EXPECT_TRUE(remote.setup_endpoints(List{}, List{}, false).empty());
    auto steps = remote.setup_endpoints(List{List{"0.0.0.0", 5001}},
                                        List{List{"0.0.0.0", 6001}, List{"0.0.0.0", 6002, List{"sweep"}}});
    // One reset, one input and two outputs give four steps, each with its action, its "ip:port"
    // target and the echoed reply.
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{steps[0].action, steps[1].action, steps[2].action, steps[3].action}),
              (std::vector<std::string>{"reset", "add_input", "add_output", "add_output"}));
    EXPECT_EQ((std::vector<std::string>{steps[0].target, steps[1].target, steps[2].target, steps[3].target}),
              (std::vector<std::string>{"all_endpoints", "0.0.0.0:5001", "0.0.0.0:6001", "0.0.0.0:6002"}));
    EXPECT_EQ(steps[0].reply, Value(Map{{"type", "reset"}}));
    // An output entry of two parts sends no filter; the three-part entry sends its list.
    EXPECT_FALSE(steps[2].reply.contains("filter"));
    EXPECT_EQ(steps[3].reply.get("filter"), Value(List{"sweep"}));
    // an entry of the wrong size fails there, after the commands before it went out
    EXPECT_THROW(remote.setup_endpoints(List{List{"0.0.0.0", 5001}}, List{List{"0.0.0.0"}}, false), std::invalid_argument);
    // An input entry of three parts is refused the same way.
    EXPECT_THROW(remote.setup_endpoints(List{List{"0.0.0.0", 5001, 1}}, List{}, false), std::invalid_argument);
    // The peer is stopped and joined before echo and remote go out of scope.
    stop = true;
    peer.join();
}
