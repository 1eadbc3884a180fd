// The spoolNode program's command line, start-up line and exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include "kel_test/ports.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;

// Each case starts spoolNode with its own rig folder as HOME and compares its first output line
// byte for byte; in the second case, the output that holds single quotes is printed in double
// quotes.
TEST(SpoolNodeCommandLine, TheStartUpLineShowsTheOptionsAsTyped) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Both cases use this one port, which works because each node is stopped and waited for before
    // the next one binds it.
    const int port = kel_test::free_port();
    const std::string p = std::to_string(port);
    const std::vector<Case> cases = {
        {{"-i", "127.0.0.1", "-p", p}, "spoolNode name:spoolNode, inputs:127.0.0.1:" + p + ", outputs:None\n"},
        {{"-n", "buf1", "--ip", "127.0.0.1", "--port", p, "-o", "127.0.0.1:6001", "127.0.0.1:6002:['fly', 'step']"},
         "spoolNode name:buf1, inputs:127.0.0.1:" + p + ", outputs:['127.0.0.1:6001', \"127.0.0.1:6002:['fly', 'step']\"]\n"},
    };
    for (const Case& c : cases) {
        SpoolRig rig;
        kel_test::ChildProcess node(kel_test::bin("spoolNode"), c.args, {{"HOME", rig.home.str()}});
        // The start-up line ends with a newline, so seeing one means the whole line has arrived.
        ASSERT_TRUE(node.wait_for_output("\n", 20s)) << node.err();
        EXPECT_EQ(node.out(), c.line);
        ::kill(node.pid(), SIGTERM);
        // SIGTERM is expected to end the node with status 0.
        EXPECT_EQ(node.wait(20s), 0) << node.err();
    }
}

TEST(SpoolNodeCommandLine, RefusedAndFailedStartsEndWithTheirStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool startup_line;
        std::string error;
    };
    SpoolRig rig;
    // The squatter holds a free port so that the "input taken" case finds it in use; its last
    // endpoint gives the exact address the node's error names.
    kel::Worker squatter(kel::PULL, "127.0.0.1", kel_test::free_port(), false);
    const std::string taken = squatter.sock.get(zmq::sockopt::last_endpoint);
    const std::string taken_port = taken.substr(taken.rfind(':') + 1);
    // Status 2 cases fail while the arguments are parsed, before any start-up line; a failed bind
    // prints that line first and then exits with 1.
    const std::vector<Case> cases = {
        {"unknown level", {"--log-level", "LOUD"}, 2, false, "invalid choice: 'LOUD'"},
        {"port not a number", {"-p", "abc"}, 2, false, "argument -p/--port: port 'abc' of this option is not an integer"},
        {"port with a sign", {"-p", "+6378"}, 2, false, "argument -p/--port: port '+6378' of this option is not an integer"},
        {"outputs without a value", {"-o"}, 2, false, "expected at least one argument"},
        {"output without a port", {"-i", "127.0.0.1", "-p", "1", "-o", "127.0.0.1"}, 2, false,
         "spoolNode: error: argument -o/--outputs: output address '127.0.0.1' has no port"},
        {"input taken", {"-i", "127.0.0.1", "-p", taken_port}, 1, true,
         "spoolNode: cannot bind the input (-i/--ip and -p/--port) at " + taken + ": Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::ChildProcess node(kel_test::bin("spoolNode"), c.args, {{"HOME", rig.home.str()}});
        EXPECT_EQ(node.wait(20s), c.status);
        // rfind at position 0 checks only whether the output begins with the start-up line.
        EXPECT_EQ(node.out().rfind("spoolNode name:", 0) == 0, c.startup_line) << node.out();
        EXPECT_NE(node.err().find(c.error), std::string::npos) << node.err();
    }
}
