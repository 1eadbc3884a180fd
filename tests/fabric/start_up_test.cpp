// What a program cannot use (an environment setting, an option, a
// processing function) ends it before its start-up line, which starters take
// as the sign that the node is being made: the reason on standard error and
// the status the README gives (2 with the usage for a refused command line, 1
// for a setting or a processing function), and nothing bound.
#include <gtest/gtest.h>

#include <map>

#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/silent_server.hpp"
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

// `text` with its "PORT" (if any) replaced by `port`.
std::string with_port(std::string text, int port) {
    if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

// Starts the case's program with `port` for "PORT", HOME at `home`.
kel_test::ChildProcess start(const Case& c, int port, const kel_test::TempDir& home) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with_port(a, port));
    Env env = c.env;
    env["HOME"] = home.str();
    return kel_test::ChildProcess(kel_test::bin(c.program), args, env);
}

struct Ended {
    std::string out, err;
};

// Runs the case's program on a free port until it ends and checks its status,
// that standard error holds the reason (":PORT" standing for the port) and
// that nothing is left bound; nothing when it did not end.
std::optional<Ended> run_to_end(const Case& c, const kel_test::TempDir& home) {
    const int port = kel_test::free_port();
    kel_test::ChildProcess p = start(c, port, home);
    const std::optional<int> status = p.wait(60s);
    EXPECT_TRUE(status) << "still running: " << p.out() << p.err();
    if (!status) return std::nullopt;
    EXPECT_EQ(*status, c.status) << p.err();
    std::string reason = c.reason;
    if (auto at = reason.find(":PORT"); at != std::string::npos) reason.replace(at + 1, 4, std::to_string(port));
    EXPECT_NE(p.err().find(reason), std::string::npos) << p.err();
    EXPECT_FALSE(kel_test::listening(port)) << "nothing bound";
    return Ended{p.out(), p.err()};
}

}  // namespace

TEST(StartUp, WhatAProgramCannotUseEndsItBeforeItsStartUpLine) {
    const std::string out_port = std::to_string(kel_test::free_port());
    const std::string out = "127.0.0.1:" + out_port;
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
        // a log sink's time-out that would be no time-out
        {"kel_run", {"AlignWorkerStopRun", "-i", "127.0.0.1:PORT", "-o", out}, {{"ELASTIC_TIMEOUT_MS", "abc"}}, 1,
         "kel_run: AlignWorkerStopRun: setting ELASTIC_TIMEOUT_MS='abc' is not a positive whole number"},
        {"kel_fabric", {"-c", "127.0.0.1:PORT"}, {{"ELASTIC_ENABLE", "1"}, {"ELASTIC_TIMEOUT_MS", "0"}}, 1,
         "kel_fabric: setting ELASTIC_TIMEOUT_MS='0' is not a positive whole number"},
        // a bad address is refused before the line too
        {"kel_run", {"AlignWorkerRun", "-i", "127.0.0.1:PORT", "-o", "127.0.0.1:+6001"}, {}, 2,
         "AlignWorkerRun: error: argument -o/--outputs: port '+6001' of output address '127.0.0.1:+6001' is not an integer"},
        {"kel_fabric", {"-c", "127.0.0.1:PORT", "-i", "127.0.0.1: 6 001"}, {}, 2,
         "argument -i/--inputs: port ' 6 001' of input address"},
        // one address rule for every program's address options: an empty
        // host, a blank one and digits and dots that are not an IPv4 address
        // are refused, naming the option and the text
        {"pvWatchNode", {"-pv", "v", "-p", "PORT", "-o", ":" + out_port}, {}, 2,
         "pvWatchNode: error: argument -o/--outputs: host '' of output address ':" + out_port + "' is empty"},
        {"pvWatchNode", {"-pv", "v", "-p", "PORT", "-o", "999.1.1.1:" + out_port}, {}, 2,
         "argument -o/--outputs: host '999.1.1.1' of output address '999.1.1.1:" + out_port + "' is not an IPv4 address"},
        {"pvWatchNode", {"-pv", "v", "-p", "PORT", "-i", "999.1.1.1"}, {}, 2,
         "pvWatchNode: error: argument -i/--ip: host '999.1.1.1' of this option is not an IPv4 address"},
        {"crest_finder", {"-p", "PORT", "-i", "", "-o", out}, {}, 2,
         "crest_finder: error: argument -i/--ip: host '' of this option is empty"},
        {"sensorNodeAlt", {"-p", "PORT", "-i", " ", "-o", out}, {}, 2,
         "sensorNodeAlt: error: argument -i/--ip: host ' ' of this option is blank"},
        {"sensorNode", {"-p", "PORT", "-o", "1.2.3:" + out_port}, {}, 2,
         "sensorNode: error: argument -o/--outputs: host '1.2.3' of output address '1.2.3:" + out_port +
             "' is not an IPv4 address"},
        {"frame_feed", {"-p", "PORT", "-i", "256.0.0.1"}, {}, 2,
         "frame_feed: error: argument -i/--ip: host '256.0.0.1' of this option is not an IPv4 address"},
        {"frame_feed", {"-p", "PORT", "-c", ":PORT"}, {}, 2, "argument -c/--outputs_ioc: host '' of output address ':"},
        {"frame_feed_legacy", {"-p", "PORT", "-o", "\t:" + out_port}, {}, 2,
         "argument -o/--outputs: host '\t' of output address '\t:" + out_port + "' is blank"},
        {"spoolNode", {"-p", "PORT", "-i", "10.0.0"}, {}, 2,
         "spoolNode: error: argument -i/--ip: host '10.0.0' of this option is not an IPv4 address"},
        {"spoolNode", {"-p", "PORT", "-o", " :" + out_port}, {}, 2, "argument -o/--outputs: host ' ' of output address"},
        {"kel_run", {"AlignWorkerRun", "-i", ":PORT", "-o", out}, {}, 2,
         "AlignWorkerRun: error: argument -i/--inputs: host '' of input address ':"},
        {"kel_run", {"AlignWorkerStopRun", "-i", "127.0.0.1:PORT", "-o", "999.1.1.1:" + out_port}, {}, 2,
         "AlignWorkerStopRun: error: argument -o/--outputs: host '999.1.1.1' of output address"},
        {"kel_run", {"kel_1pm_wrapper", "", "PORT"}, {}, 2, "kel_1pm_wrapper: error: host '' of the source is empty"},
        {"kel_fabric", {"-c", "999.1.1.1:PORT"}, {}, 2,
         "AlignWorkerStopDynamicRun: error: argument -c/--control: host '999.1.1.1' of control address"},
        {"merger_remote", {"-c", ":PORT", "--status"}, {}, 2,
         "merger_remote: error: argument -c/--control: host '' of control address ':"},
    };
    kel_test::TempDir home;
    for (const Case& c : table) {
        SCOPED_TRACE(text_of(c));
        const std::optional<Ended> p = run_to_end(c, home);
        if (!p) continue;
        if (c.status == 2) {
            EXPECT_EQ(p->err.rfind("usage: ", 0), 0u) << p->err;
        }
        // no start-up line: only the loader's own line about a missing function
        EXPECT_TRUE(p->out.empty() || p->out == "function frame_sum not found in /nonexistent\n") << p->out;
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
        // host names that resolve, where the program connects
        {"kel_run", {"AlignWorkerStopRun", "-i", "127.0.0.1:PORT", "-o", "localhost:" + out.substr(out.rfind(':') + 1)},
         {}, 0, "AlignWorkerRun name:"},
        {"crest_finder", {"-i", "127.0.0.1", "-p", "PORT", "-o", "localhost:" + out.substr(out.rfind(':') + 1)}, {}, 0,
         "name: crest_finder ip: 127.0.0.1 port:"},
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

// A bind that fails names the options that gave the address and the address:
// an address of no local interface (the kernel refuses the bind at once; no
// packet is sent) and a port in use.
TEST(StartUp, ABindThatFailsNamesTheOptionsAndTheAddress) {
    kel_test::SilentServer taken;  // a port in use
    const std::string in_use = std::to_string(taken.port());
    const std::string out = "127.0.0.1:" + std::to_string(kel_test::free_port());
    const std::string nowhere = "10.255.255.1";
    const std::vector<Case> table = {
        {"pvWatchNode", {"-pv", "v", "-i", nowhere, "-p", "PORT"}, {}, 1,
         "pvWatchNode: cannot bind -i/--ip and -p/--port at tcp://10.255.255.1:PORT: Cannot assign requested address"},
        {"crest_finder", {"-i", nowhere, "-p", "PORT", "-o", out}, {}, 1,
         "crest_finder: cannot bind -i/--ip and -p/--port at tcp://10.255.255.1:PORT: Cannot assign requested address"},
        {"sensorNode", {"-i", "127.0.0.1", "-p", in_use, "-o", out}, {}, 1,
         "sensorNode: cannot bind -i/--ip and -p/--port at tcp://127.0.0.1:" + in_use + ": Address already in use"},
        {"spoolNode", {"-i", nowhere, "-p", "PORT"}, {}, 1,
         "spoolNode: cannot bind the input (-i/--ip and -p/--port) at tcp://10.255.255.1:PORT: Cannot assign requested address"},
        {"frame_feed", {"-p", "PORT", "-c", "127.0.0.1:" + in_use}, {}, 1,
         "frame_feed: cannot bind -c/--outputs_ioc at tcp://127.0.0.1:" + in_use + ": Address already in use"},
        {"kel_run", {"AlignWorkerRun", "-i", "127.0.0.1:PORT", "127.0.0.1:" + in_use, "-o", out}, {}, 1,
         "kel_run: AlignWorkerRun: cannot bind -i/--inputs at tcp://127.0.0.1:" + in_use + ": Address already in use"},
        {"kel_fabric", {"-c", nowhere + ":PORT"}, {}, 1,
         "kel_fabric: cannot bind -c/--control or -i/--inputs at tcp://10.255.255.1:PORT: Cannot assign requested address"},
    };
    kel_test::TempDir home;
    for (const Case& c : table) {
        SCOPED_TRACE(text_of(c));
        run_to_end(c, home);
    }
}
