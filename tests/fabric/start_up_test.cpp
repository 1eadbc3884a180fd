// What a program cannot use (an environment setting, an option, a
// processing function) ends it before its start-up line, which starters take
// as the sign that the node is being made: the reason on standard error and
// the status the README gives (2 with the usage for a refused command line, 1
// for a setting or a processing function), and nothing bound.
#include <gtest/gtest.h>

#include <map>

#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::string>;

struct Case {
    std::string program;
    std::vector<std::string> args;  // "PORT" stands for the case's free port
    Env env;
    int status;
    std::string reason;  // on standard error
};

std::string text_of(const Case& c) {
    std::string line;
    for (const auto& [k, v] : c.env) line += k + "='" + v + "' ";
    line += c.program;
    for (const std::string& a : c.args) line += " " + a;
    return line;
}

const std::string kPast64 = "18446744073709551616";  // 2**64

// Starts the case's program with `port` for "PORT", HOME at `home`.
kel_test::ChildProcess start(const Case& c, int port, const kel_test::TempDir& home) {
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (auto at = a.find("PORT"); at != std::string::npos) a.replace(at, 4, std::to_string(port));
        args.push_back(a);
    }
    Env env = c.env;
    env["HOME"] = home.str();
    return kel_test::ChildProcess(kel_test::bin(c.program), args, env);
}

}  // namespace

TEST(StartUp, WhatAProgramCannotUseEndsItBeforeItsStartUpLine) {
    const std::string out = "127.0.0.1:" + std::to_string(kel_test::free_port());
    const std::string limit_zero = "setting KEL_DECODE_MAX_ITEMS='0' is not a positive whole number";
    const std::vector<Case> table = {
        // a decode limit that would drop every message
        {"kel_run", {"AlignWorkerStopRunAck", "-i", "127.0.0.1:PORT", "-o", out}, {{"KEL_DECODE_MAX_ITEMS", "0"}}, 1,
         "kel_run: AlignWorkerStopRunAck: " + limit_zero},
        {"archiveNode", {}, {{"KEL_DECODE_MAX_ITEMS", "abc"}}, 1,
         "archiveNode: setting KEL_DECODE_MAX_ITEMS='abc' is not a positive whole number"},
        {"archiveNode", {}, {{"KEL_DECODE_MAX_ITEMS", "0"}}, 1, "archiveNode: " + limit_zero},
        {"archiveNode", {}, {{"KEL_DECODE_MAX_ITEMS", ""}}, 1,
         "archiveNode: setting KEL_DECODE_MAX_ITEMS='' is not a positive whole number"},
        {"spoolNode", {"-p", "PORT"}, {{"KEL_DECODE_MAX_ITEMS", "0"}}, 1, "spoolNode: " + limit_zero},
        {"sensorNodeAlt", {"-p", "PORT", "-o", out}, {{"KEL_DECODE_MAX_ITEMS", "1e6"}}, 1,
         "sensorNodeAlt: setting KEL_DECODE_MAX_ITEMS='1e6' is not a positive whole number"},
        // settings and options that would fail at every sweep
        {"sensorNode", {"-p", "PORT", "-o", out}, {{"KEL_OUTPUT_QUEUE", "abc"}}, 1,
         "sensorNode: setting KEL_OUTPUT_QUEUE='abc' is not a positive whole number"},
        {"sensorNode", {"-p", "PORT", "-o", out}, {{"KEL_PEER_WAIT_MS", "0"}}, 1,
         "sensorNode: setting KEL_PEER_WAIT_MS='0' is not a positive whole number"},
        {"sensorNode", {"-p", "PORT", "-o", out, "-b", "0"}, {}, 2,
         "sensorNode: error: argument -b/--batch: invalid value: 0 (at least 1)"},
        {"crest_finder", {"-p", "PORT", "-o", out}, {{"KEL_OUTPUT_QUEUE", "0"}}, 1,
         "crest_finder: setting KEL_OUTPUT_QUEUE='0' is not a positive whole number"},
        {"crest_finder", {"-p", "PORT", "-o", out, "-b", "-1"}, {}, 2, "argument -b/--batch: invalid value: -1"},
        {"frame_feed", {"-p", "PORT"}, {{"KEL_PEER_WAIT_MS", "0"}}, 1,
         "frame_feed: setting KEL_PEER_WAIT_MS='0' is not a positive whole number"},
        {"frame_feed", {"-p", "PORT"}, {{"KEL_EIGER_HTTP_PORT", "70000"}}, 1,
         "frame_feed: setting KEL_EIGER_HTTP_PORT=70000 is out of range: 1 to 65535"},
        {"frame_feed", {"-p", "PORT", "-b", "0"}, {}, 2, "argument -b/--batch: invalid value: 0 (at least 1)"},
        {"pvWatchNode", {"-p", "PORT", "-i", "127.0.0.1"}, {}, 2,
         "pvWatchNode: error: the following arguments are required: -pv/--pv"},
        // a processing function that is not there
        {"kel_fabric", {"-c", "127.0.0.1:PORT", "-p", "/nonexistent:frame_sum"}, {}, 1,
         "kel_fabric: processing function option '/nonexistent:frame_sum': no such function in that folder"},
        {"kel_run", {"AlignWorkerStopRun", "-i", "127.0.0.1:PORT", "-o", out, "-p", "/nonexistent:frame_sum"}, {}, 1,
         "no such function in that folder"},
        // numbers past 2**64, and an exit flush that is no time
        {"kel_run", {"AlignWorkerRun", "-i", "127.0.0.1:PORT", "-o", out}, {{"KEL_MERGER_QUEUE", kPast64}}, 1,
         "setting KEL_MERGER_QUEUE=" + kPast64 + " is out of range: 1 to 1000000"},
        {"kel_run", {"AlignWorkerStopRun", "-i", "127.0.0.1:PORT", "-o", out}, {{"KEL_MERGER_QUEUE_BYTES", kPast64}}, 1,
         "setting KEL_MERGER_QUEUE_BYTES=" + kPast64 + " is out of range: 1 to 18446744073709551615"},
        {"kel_fabric", {"-c", "127.0.0.1:PORT"}, {{"KEL_PEER_WAIT_MS", kPast64}}, 1,
         "kel_fabric: setting KEL_PEER_WAIT_MS=" + kPast64 + " is out of range: 1 to 2147483647"},
        {"kel_fabric", {"-c", "127.0.0.1:PORT"}, {{"KEL_EXIT_FLUSH_MS", "abc"}}, 1,
         "kel_fabric: setting KEL_EXIT_FLUSH_MS='abc' is not a whole number"},
        {"sensorNode", {"-p", "PORT", "-o", out}, {{"KEL_EXIT_FLUSH_MS", "-1"}}, 1,
         "sensorNode: setting KEL_EXIT_FLUSH_MS='-1' is not a whole number"},
        // a bad address is refused before the line too
        {"kel_run", {"AlignWorkerRun", "-i", "127.0.0.1:PORT", "-o", "127.0.0.1:+6001"}, {}, 1,
         "port '+6001' of output address '127.0.0.1:+6001' is not an integer"},
        {"kel_fabric", {"-c", "127.0.0.1:PORT", "-i", "127.0.0.1: 6 001"}, {}, 1, "port ' 6 001' of input address"},
    };
    kel_test::TempDir home;
    for (const Case& c : table) {
        SCOPED_TRACE(text_of(c));
        const int port = kel_test::free_port();
        kel_test::ChildProcess p = start(c, port, home);
        const std::optional<int> status = p.wait(60s);
        ASSERT_TRUE(status) << "still running: " << p.out() << p.err();
        EXPECT_EQ(*status, c.status) << p.err();
        EXPECT_NE(p.err().find(c.reason), std::string::npos) << p.err();
        if (c.status == 2) {
            EXPECT_EQ(p.err().rfind("usage: ", 0), 0u) << p.err();
        }
        // no start-up line: only the loader's own line about a missing function
        const std::string printed = p.out();
        EXPECT_TRUE(printed.empty() || printed == "function frame_sum not found in /nonexistent\n") << printed;
        EXPECT_FALSE(kel_test::listening(port)) << "nothing bound";
    }
}

// The values the checks accept still start the programs.
TEST(StartUp, UsableSettingsStartThePrograms) {
    const std::string out = "127.0.0.1:" + std::to_string(kel_test::free_port());
    const std::vector<Case> table = {
        {"kel_fabric", {"-c", "127.0.0.1:PORT"}, {{"KEL_EXIT_FLUSH_MS", "0"}, {"KEL_PEER_WAIT_MS", "2147483647"}}, 0,
         "AlignWorkerStopDynamicRun name:"},
        {"kel_run", {"AlignWorkerRun", "-i", "127.0.0.1:PORT", "-o", out},
         {{"KEL_MERGER_QUEUE_BYTES", "18446744073709551615"}, {"KEL_DECODE_MAX_ITEMS", "1"}}, 0, "AlignWorkerRun name:"},
        {"sensorNode", {"-p", "PORT", "-i", "127.0.0.1", "-o", out, "-b", "3"}, {{"KEL_OUTPUT_QUEUE", "1"}}, 0,
         "sensorNode_autoroi ip: "},
    };
    kel_test::TempDir home;
    for (const Case& c : table) {
        SCOPED_TRACE(text_of(c));
        const int port = kel_test::free_port();
        kel_test::ChildProcess p = start(c, port, home);
        EXPECT_TRUE(p.wait_for_output(c.reason, 60s)) << p.out() << p.err();
        EXPECT_TRUE(kel_test::wait_listening(port, 60s)) << p.err();
    }
}
