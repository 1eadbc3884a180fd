// The kel_fabric program's entry: start-up lines, logging set-up, refused
// command lines and addresses (nothing bound, the ports free after), a
// control address already taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kel_test/ports.hpp"
#include "running_merger.hpp"

using namespace remote_test;
using namespace std::chrono_literals;
using kel::List;
using kel::Value;
using kel_test::ChildProcess;

namespace {

// Whether `port` on 127.0.0.1 can be bound (nothing holds it). A plain
// socket: it lets go of the port when closed, not a moment later.
bool port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A zero return from bind means no socket held the address; the probe socket is closed right
    // away, so a true result leaves the port unheld by this test.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

// Each row starts the program in its own temporary HOME and waits for its exact start-up line. It
// then asks the control address for status, to check that the inputs and outputs are the ones the
// line shows.
TEST(DynamicEntry, StartUpLinesShowTheOptionsAsGiven) {
    // The input and output ports are only handed to the program; nothing in this test binds them.
    const int c = kel_test::free_port(), i0 = kel_test::free_port(), i1 = kel_test::free_port();
    const int o0 = kel_test::free_port(), o1 = kel_test::free_port();
    // An output written with a filter suffix after its address: the start-up line keeps the whole
    // text, while status lists only the address, addr(o0).
    const std::string out0 = addr(o0) + ":[sweep,ladder]";
    struct Case {
        std::vector<std::string> args;
        std::string line;
        Value inputs, outputs;
    };
    // The first row gives only a control address and shows the default name and None for both
    // lists; the second sets a name, two inputs, two outputs and an empty -p value.
    std::vector<Case> table = {
        {{"-c", addr(c)}, "AlignWorkerStopDynamicRun name:AlignWorkerDynamic, control:127.0.0.1:" + std::to_string(c) +
                              ", inputs:None, outputs:None",
         List{}, List{}},
        {{"-n", "dyn1", "-c", addr(c), "-i", addr(i0), addr(i1), "-o", out0, addr(o1), "-p", ""},
         "AlignWorkerStopDynamicRun name:dyn1, control:127.0.0.1:" + std::to_string(c) + ", inputs:['" + addr(i0) +
             "', '" + addr(i1) + "'], outputs:['" + out0 + "', '" + addr(o1) + "']",
         List{addr(i0), addr(i1)}, List{addr(o0), addr(o1)}},
    };
    for (const auto& k : table) {
        kel_test::TempDir home;
        ChildProcess p(kel_test::bin("kel_fabric"), k.args, {{"HOME", home.str()}});
        // Matching the line with its newline means a longer line that only begins with k.line does
        // not pass.
        ASSERT_TRUE(p.wait_for_output(k.line + "\n", 10s)) << p.out() << p.err();
        // The start-up line comes first, then the listening control port; only after both is the
        // remote connected.
        ASSERT_TRUE(kel_test::wait_listening(c, 10s));
        kel::MergerRemote remote("127.0.0.1", c);
        Value status = remote.get_status();
        EXPECT_EQ(status.get("inputs"), k.inputs);
        EXPECT_EQ(status.get("outputs"), k.outputs);
        // Stopping each run is needed before the next row, since every row uses the same control
        // port c.
        p.stop();
    }
}

TEST(DynamicEntry, DebugLevelLogsOnMainAndTheDefaultLevelDoesNot) {
    // Both levels show the ERROR line from the bad command; the DEBUG line shows only when the
    // level is DEBUG.
    for (const char* level : {"DEBUG", "WARNING"}) {
        SCOPED_TRACE(level);
        const int c = kel_test::free_port();
        kel_test::TempDir home;
        ChildProcess p(kel_test::bin("kel_fabric"), {"-c", addr(c), "--log-level", level}, {{"HOME", home.str()}});
        ASSERT_TRUE(p.wait_for_output("AlignWorkerStopDynamicRun name:", 10s)) << p.err();
        ASSERT_TRUE(kel_test::wait_listening(c, 10s));
        kel::MergerRemote remote("127.0.0.1", c);
        // a command that logs at ERROR: shown at both levels, on the logger __main__
        remote._send_command(kel::Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", "x"}});
        // Waiting for the ERROR line first means stderr has been written past start-up before the
        // DEBUG line is looked for.
        ASSERT_TRUE(p.wait_for_error("ERROR __main__: Error processing control command: ", 10s)) << p.err();
        // Two booleans are compared: WARNING fails if the DEBUG line appears, and DEBUG fails if
        // it is missing.
        EXPECT_EQ(p.err().find("DEBUG __main__: vup hellooo DEBUG:10") != std::string::npos,
                  std::string(level) == "DEBUG")
            << p.err();
    }
}

// Every refused line must end with its status, print no start-up line, write something to stderr
// and leave both given ports bindable. Address and option errors end with 2; process text without
// a colon ends with 1.
TEST(DynamicEntry, RefusedOrBadCommandLinesEndBeforeAnythingIsBound) {
    const int c = kel_test::free_port(), in = kel_test::free_port();
    const std::string cp = std::to_string(c);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    std::vector<Case> table = {
        {"no control", {"-i", addr(in)}, 2},
        {"unknown option", {"-c", addr(c), "--bogus"}, 2},
        {"level outside the five", {"-c", addr(c), "--log-level", "LOUD"}, 2},
        {"control without a port", {"-c", "127.0.0.1", "-i", addr(in)}, 2},
        {"control with three parts", {"-c", addr(c) + ":1", "-i", addr(in)}, 2},
        {"control port of letters", {"-c", "127.0.0.1:x", "-i", addr(in)}, 2},
        {"input without a port", {"-c", addr(c), "-i", addr(in), "127.0.0.1"}, 2},
        {"input with three parts", {"-c", addr(c), "-i", addr(in) + ":x"}, 2},
        {"output without a port", {"-c", addr(c), "-i", addr(in), "-o", "127.0.0.1"}, 2},
        {"control with an empty host", {"-c", ":" + cp, "-i", addr(in)}, 2},
        {"input host not an IPv4 address", {"-c", addr(c), "-i", "999.1.1.1:" + std::to_string(in)}, 2},
        {"output with a blank host", {"-c", addr(c), "-i", addr(in), "-o", " :6001"}, 2},
        {"process text without a colon", {"-c", addr(c), "-i", addr(in), "-p", "nofunction"}, 1},
    };
    for (const auto& k : table) {
        SCOPED_TRACE(k.name);
        kel_test::TempDir home;
        ChildProcess p(kel_test::bin("kel_fabric"), k.args, {{"HOME", home.str()}});
        // p.wait yields an optional status, so the check also fails when the process does not end
        // within 20 s.
        EXPECT_EQ(p.wait(20s), k.status) << p.err();
        EXPECT_EQ(p.out().find("AlignWorkerStopDynamicRun"), std::string::npos) << p.out();
        EXPECT_FALSE(p.err().empty());
        // The program was handed these ports, so being able to bind them once it has ended shows
        // it left nothing held.
        EXPECT_TRUE(port_free(c));
        EXPECT_TRUE(port_free(in));
    }
}

TEST(DynamicEntry, AControlAddressAlreadyBoundEndsTheProcessAfterItsLine) {
    // holder takes the chosen port first, so the program's control socket cannot have it. The
    // start-up line is still printed, then the process ends with status 1 and a message that
    // begins with its name.
    kel::Worker holder(kel::ROUTER, "127.0.0.1", kel_test::free_port(), false);
    kel_test::TempDir home;
    ChildProcess p(kel_test::bin("kel_fabric"), {"-c", addr(holder.port.as_int())}, {{"HOME", home.str()}});
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_NE(p.out().find("AlignWorkerStopDynamicRun name:"), std::string::npos);
    EXPECT_NE(p.err().find("kel_fabric: "), std::string::npos);
}
