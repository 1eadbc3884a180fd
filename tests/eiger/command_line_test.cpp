// The Eiger node programs' command line: parsing in-process, and the
// programs started as processes.
#include <gtest/gtest.h>

#include "kel/eiger/command_line.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/logging.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"

using namespace std::chrono_literals;

// Each case runs the in-process parser as frame_feed, with the banner prefix "eiger sensorNode ".
// An accepted command line prints exactly one start-up line with every default or given value. A
// refused one prints nothing to standard output. Addresses take the form host:port; the first case
// shows the defaults.
TEST(EigerCommandLine, StartUpLinesAndRefusals) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;  // empty: refused
        // A refusal thrown as ProcessExit keeps its own status. A std::invalid_argument is
        // recorded as 0.
        int status = 0;    // ProcessExit status of a refusal by the parser; 0: another error
    };
    const std::vector<Case> cases = {
        {{}, R"(eiger sensorNode ip: 0.0.0.0 port:6667 name: sensorNode outputs: [["0.0.0.0", 8888]] outputs_ioc: [["0.0.0.0", 31001]])"},
        {{"-i", "127.0.0.1", "-p", "9000", "-n", "det2", "-b", "77", "-o", "127.0.0.1:5001", "127.0.0.1:5002", "-c",
          "127.0.0.1:6001"},
         R"(eiger sensorNode ip: 127.0.0.1 port:9000 name: det2 outputs: [["127.0.0.1", 5001], ["127.0.0.1", 5002]] outputs_ioc: [["127.0.0.1", 6001]])"},
        {{"-o", "127.0.0.1:5001:['step']"}, "", 2},
        {{"-c", "127.0.0.1"}, "", 2},
        {{"-o", "127.0.0.1:port"}, "", 2},
        {{"-p", "x"}, "", 2},
        {{"--log-level", "LOUD"}, "", 2},
        {{"--inputs", "a"}, "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv));
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // -1 stands for "the parser returned normally", which is what every accepted case expects;
        // the catch blocks overwrite it.
        int status = -1;
        try {
            kel::eiger::parse_node_command_line("frame_feed", "", "eiger sensorNode ", c.argv);
        } catch (const kel::ProcessExit& e) {
            status = e.status;
        } catch (const std::invalid_argument&) {
            status = 0;
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // Standard error is captured only to keep usage text out of the test output. Its contents
        // are dropped.
        testing::internal::GetCapturedStderr();
        if (c.line.empty()) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(out, "") << "nothing printed before a refusal";
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(out, c.line + "\n");
        }
    }
    // A second parse with --log-level DEBUG checks its effect on the loggers. The root logger
    // becomes enabled for DEBUG, while the logger named "kafka" stays disabled even for INFO.
    testing::internal::CaptureStdout();
    kel::eiger::parse_node_command_line("frame_feed", "", "", {"--log-level", "DEBUG"});
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kel::logging::getLogger().is_enabled_for(kel::logging::DEBUG));
    EXPECT_FALSE(kel::logging::getLogger("kafka").is_enabled_for(kel::logging::INFO));
}

// Both programs are started as child processes on free ports. Each prints its own banner and ends
// with status 0 after node.stop(). Each refuses an output address that carries a third part with
// status 2, printing nothing to standard output and its name on standard error.
TEST(EigerCommandLine, ProgramsRunUntilSignalledAndRefuseFilterAddresses) {
    for (const char* program : {"frame_feed", "frame_feed_legacy"}) {
        SCOPED_TRACE(program);
        // The same mirror address serves both the running node and the refused start.
        const std::string mirror = "127.0.0.1:" + std::to_string(kel_test::free_port());
        {
            kel_test::ChildProcess node(kel_test::bin(program),
                                        {"-i", "127.0.0.1", "-p", std::to_string(kel_test::free_port()), "-o",
                                         "127.0.0.1:" + std::to_string(kel_test::free_port()), "-c", mirror});
            // The banner is matched only up to "port:" because the port is chosen at random.
            const std::string banner = std::string(program) == "frame_feed" ? "eiger sensorNode ip: 127.0.0.1 port:"
                                                                           : "EIGER Legacy V1 sensorNode ip: 127.0.0.1 port:";
            ASSERT_TRUE(node.wait_for_output(banner, 30s)) << node.out() << node.err();
            node.stop();
            EXPECT_EQ(node.wait(30s), 0) << node.err();
        }
        kel_test::ChildProcess refused(kel_test::bin(program), {"-o", "127.0.0.1:5001:['step']", "-c", mirror});
        EXPECT_EQ(refused.wait(30s), 2);
        EXPECT_EQ(refused.out(), "");
        EXPECT_NE(refused.err().find(program), std::string::npos);
    }
    // frame_feed_legacy answers --help with its description on standard output and status 0.
    kel_test::ChildProcess help(kel_test::bin("frame_feed_legacy"), {"--help"});
    EXPECT_EQ(help.wait(30s), 0);
    EXPECT_NE(help.out().find("EIGER detector worker for Legacy Stream V1"), std::string::npos) << help.out();
}
