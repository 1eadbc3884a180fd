// Ports outside 1-65535 are refused wherever an address or a port is read:
// ZeroMQ would keep only the low 16 bits (65541 binds 5, -5 binds 65531)
// while the number typed is reported. One table per kind of reader.
#include <gtest/gtest.h>

#include <functional>

#include "kel/fabric.hpp"
#include "kel/fabric/port.hpp"
#include "kel/panelctl.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// A port that is free now, and the out-of-range numbers ZeroMQ would wrap onto it.
struct Wrapped {
    // Taken once per object and never bound by the test itself, so a later check that nothing
    // listens on it shows that no reader bound the wrapped number.
    int port = kel_test::free_port();
    // Adding 65536 leaves the low 16 bits equal to port, so port 5 gives "65541", the number that
    // ZeroMQ would bind as port itself.
    std::string above() const { return std::to_string(port + 65536); }
};

// One text per kind of flaw: above the range, zero, a sign, no number at all, and the first number
// past 65535; every reader below is run on all five.
const std::vector<std::string> kBadPorts = {"70000", "0", "-5", "abc", "65536"};

}  // namespace

TEST(PortRange, TheCheckAcceptsOneTo65535Only) {
    // An in-range port comes back unchanged, and the bounds 1 and 65535 pass too.
    for (std::int64_t good : {1, 80, 65535}) EXPECT_EQ(kel::checked_port(good, "x"), good);
    // 65536 + 6000 is 71536, a wrapped form of 6000, so the integer check must refuse it without
    // any text handling.
    for (std::int64_t bad : {0, -5, 65536, 70000, 65536 + 6000}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(kel::checked_port(bad, "x"), kel::PortError);
    }
    for (const std::string& bad : kBadPorts) {
        SCOPED_TRACE(bad);
        // port_of reads text and port_value reads a Value; both must throw PortError and no other
        // type, whether the text is out of range or not a number.
        EXPECT_THROW(kel::port_of(bad, "x"), kel::PortError);
        EXPECT_THROW(kel::port_value(Value(bad), "x"), kel::PortError);
    }
    // A number with a fraction is refused rather than cut down to 2.
    EXPECT_THROW(kel::port_value(Value(2.5), "x"), kel::PortError);
    try {
        kel::port_of("70000", "input address '127.0.0.1:70000'");
        // Reached only if nothing was thrown; an exception of another type escapes the catch and
        // fails the test as well.
        FAIL();
    } catch (const kel::PortError& e) {
        // The message names the number as typed and then the context passed as the second
        // argument, which is why the context reads as a noun after "of".
        EXPECT_STREQ(e.what(), "port 70000 of input address '127.0.0.1:70000' is outside 1-65535");
    }
}

// One rule for a port written as text, whoever reads it: decimal digits, blanks
// (white space, a line end) around them allowed, no sign, for a number in 1-65535.
TEST(PortRange, APortTextIsDigitsWithBlanksAroundForEveryReader) {
    // One in-range port whose digits the bad texts below are built from, so each bad text differs
    // from a good one only by its own flaw.
    const int free = kel_test::free_port();
    const std::string digits = std::to_string(free);
    struct Reader {
        const char* name;
        // Returns the port it read, or throws when it refuses the text.
        std::function<std::int64_t(const std::string&)> read;
    };
    // The option is declared as a port, so parse_args must apply the port rule to its value.
    kel::ArgumentParser parser("node");
    parser.add_argument({"-p", "--port"}).port();
    // A real merger, whose add_input command is one of the readers; its own control port is a
    // separate free port.
    kel::AlignWorkerStopDynamic merger("ports", "127.0.0.1", kel_test::free_port());
    const std::vector<Reader> readers = {
        {"port_of", [](const std::string& t) { return kel::port_of(t, "x"); }},
        {"port_value", [](const std::string& t) { return kel::port_value(Value(t), "x"); }},
        {"settings file", [](const std::string& t) { return kel::port_value(kel::setting_port(Value(t), "gui.port"), "x"); }},
        {"-i address", [](const std::string& t) { return kel::parse_input("127.0.0.1:" + t).port; }},
        {"-o address", [](const std::string& t) { return kel::parse_output(std::vector<std::string>{"127.0.0.1:" + t})->front().port; }},
        {"-o address with a filter",
         [](const std::string& t) { return kel::parse_output(std::vector<std::string>{"127.0.0.1:" + t + ":[sweep]"})->front().port; }},
        {"-p option", [&](const std::string& t) { return parser.parse_args({"-p", t}).integer("port"); }},
        {"add_input", [&](const std::string& t) {
             // The port goes in as text, the form a control message would carry it in.
             const Value reply = merger.process_control_command(Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", t}});
             // An error reply becomes a throw, so the loop below treats this reader like the
             // others.
             if (reply.get("status") != Value("success")) throw kel::PortError(reply.get("message").as_text());
             // Sent only after a success, before the next step adds an input of its own.
             merger.process_control_command(Map{{"type", "reset"}});
             // The reply carries no port, so the text's own number stands for what was read; stoll
             // skips the leading blanks and stops at the trailing ones.
             return std::stoll(t);
         }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        // Blanks around the digits are allowed by every reader alike.
        // (each on a port of its own: add_input binds it)
        for (const auto& blanks : std::vector<std::pair<std::string, std::string>>{{"", ""}, {" ", ""}, {"", " "}, {"", "\n"}, {"\t", "\r\n"}}) {
            const int port = kel_test::free_port();
            // The last pair, for example, puts a tab before the digits and a CR LF after them.
            const std::string good = blanks.first + std::to_string(port) + blanks.second;
            SCOPED_TRACE("'" + good + "'");
            // To accept a text, a reader must give back the same number with the blanks stripped.
            EXPECT_EQ(r.read(good), port);
        }
        // A plus sign alone or after a blank, a blank inside the digits, hex and exponent forms,
        // empty or blank-only text, a minus sign, and a trailing letter.
        for (const std::string& bad : std::vector<std::string>{"+" + digits, " +" + digits, digits.substr(0, 1) + " " + digits.substr(1),
                                      "0x10", "1e3", "", " ", "\n", "-" + digits, digits + "x"}) {
            SCOPED_TRACE("'" + bad + "'");
            // Captured and then dropped, so that whatever a reader writes while refusing stays out
            // of the test output.
            testing::internal::CaptureStderr();
            bool refused = false;
            try {
                r.read(bad);
            } catch (const std::exception&) {
                refused = true;
            }
            // Reached whether or not read threw, so the capture is ended before the next step
            // starts it again.
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(refused);
        }
    }
}

TEST(PortRange, EveryInProcessReaderRefusesBeforeAnythingBinds) {
    // Left unbound, it must still be unbound after every attempt below.
    Wrapped w;
    for (const std::string& bad : kBadPorts) {
        SCOPED_TRACE(bad);
        // Each call must throw the type named here: std::invalid_argument for the address parsers,
        // PortError for Worker, AddressError for kel_req_cmd.
        EXPECT_THROW(kel::parse_input("127.0.0.1:" + bad), std::invalid_argument);
        EXPECT_THROW(kel::parse_output(std::vector<std::string>{"127.0.0.1:" + bad + ":[sweep]"}), std::invalid_argument);
        // parse_output2 takes a braced list of addresses, and the same rule applies to it.
        EXPECT_THROW(kel::parse_output2({"127.0.0.1:" + bad}), std::invalid_argument);
        EXPECT_THROW(kel::Worker(kel::ROUTER, "127.0.0.1", Value(bad), false), kel::PortError);
        EXPECT_THROW(kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", bad}, {"cmds", Map{}}}), kel::AddressError);
    }
    // Integer Values take the numeric path, apart from the text cases above.
    EXPECT_THROW(kel::Worker(kel::ROUTER, "127.0.0.1", Value(w.port + 65536), false), kel::PortError);
    // A DEALER made with the shorter call form is refused too.
    EXPECT_THROW(kel::Worker(kel::DEALER, "127.0.0.1", Value(-5)), kel::PortError);
    EXPECT_THROW(kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", w.port + 65536}}), kel::AddressError);
    // Checked last: if any call above had bound a wrapped number, something would be listening on
    // w.port.
    EXPECT_FALSE(kel_test::listening(w.port));
}

TEST(PortRange, TheDynamicMergerAnswersAnErrorAndBindsNothing) {
    Wrapped w;
    kel::AlignWorkerStopDynamic merger("ports", "127.0.0.1", kel_test::free_port());
    // Ports come both as integers and as text, to add_input and to add_output, and one command
    // carries a filter, so every path of the command reaches the port check.
    const List commands = {
        Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", w.port + 65536}},
        Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", w.above()}},
        Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", -5}},
        Map{{"type", "add_input"}, {"ip", "127.0.0.1"}, {"port", "abc"}},
        Map{{"type", "add_output"}, {"ip", "127.0.0.1"}, {"port", 70000}},
        Map{{"type", "add_output"}, {"ip", "127.0.0.1"}, {"port", "-5"}, {"filter", List{"sweep"}}},
    };
    for (const Value& command : commands) {
        SCOPED_TRACE(kel::repr(command));
        const Value reply = merger.process_control_command(command);
        // A refusal comes back as an error reply, not an exception, so the merger goes on running.
        EXPECT_EQ(reply.get("status"), Value("error"));
        const std::string& message = reply.get("message").as_text();
        // Text that is not a number gets the not-an-integer wording, and a number gets the range
        // wording.
        EXPECT_TRUE(message.find("is outside 1-65535") != std::string::npos ||
                    message.find("is not an integer") != std::string::npos)
            << message;
    }
    // The direct calls return a pair whose first member is false when the port is refused.
    EXPECT_FALSE(merger.add_input_endpoint("127.0.0.1", w.port + 65536).first);
    EXPECT_FALSE(merger.add_output_endpoint("127.0.0.1", 0).first);
    // An empty status afterwards shows that no refused command left an endpoint half made.
    const Value status = merger.process_control_command(Map{{"type", "status"}});
    EXPECT_EQ(status.get("inputs"), Value(List{}));
    EXPECT_EQ(status.get("outputs"), Value(List{}));
    EXPECT_FALSE(kel_test::listening(w.port));
}

TEST(PortRange, EveryProgramRefusesItsCommandLine) {
    Wrapped w;
    // A valid address, so each case can fail only on its one bad port.
    const std::string ok = "127.0.0.1:" + std::to_string(kel_test::free_port());
    const std::string wrapped = "127.0.0.1:" + w.above();
    struct Case {
        std::string program;
        std::vector<std::string> args;
        // The exit status each program must return.
        int status;
    };
    const std::vector<Case> cases = {
        {"kel_run", {"AlignWorkerRun", "-i", wrapped, "-o", ok}, 2},
        {"kel_run", {"AlignWorkerStopRun", "-i", ok, "-o", "127.0.0.1:-5"}, 2},
        {"kel_run", {"AlignWorkerStopRunAck", "-i", "127.0.0.1:0", "-o", ok}, 2},
        {"kel_fabric", {"-c", wrapped}, 2},
        {"kel_fabric", {"-c", ok, "-i", "127.0.0.1:70000"}, 2},
        {"kel_fabric", {"-c", ok, "-o", "127.0.0.1:abc"}, 2},
        {"merger_remote", {"-c", wrapped, "--status"}, 2},
        {"merger_remote", {"-c", ok, "--add-input", "127.0.0.1", w.above()}, 2},
        {"spoolNode", {"-p", w.above()}, 2},
        {"spoolNode", {"-p", "0", "-i", "127.0.0.1"}, 2},
        {"spoolNode", {"-i", "127.0.0.1", "-o", "127.0.0.1:70000"}, 2},
        {"pvWatchNode", {"-pv", "v", "-p", "-5"}, 2},
        {"pvWatchNode", {"-pv", "v", "-o", wrapped}, 2},
        {"crest_finder", {"-p", "70000", "-o", ok}, 2},
        {"crest_finder", {"-o", "127.0.0.1:0"}, 2},
        {"sensorNodeAlt", {"-p", "abc", "-o", ok}, 2},
        {"sensorNodeAlt", {"-o", wrapped}, 2},
        {"sensorNode", {"-p", w.above(), "-o", ok}, 2},
        {"sensorNode", {"-o", "127.0.0.1:-5"}, 2},
        {"frame_feed", {"-p", w.above()}, 2},
        {"frame_feed", {"-o", wrapped}, 2},
        {"frame_feed", {"-c", "127.0.0.1:70000"}, 2},
    };
    // A fresh HOME, so each program sees an empty home directory rather than the tester's.
    kel_test::TempDir home;
    for (const Case& c : cases) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        kel_test::ChildProcess p(kel_test::bin(c.program), c.args, {{"HOME", home.str()}});
        // A bounded wait, so a program that took a wrapped port and went on serving cannot hang
        // the test.
        const std::optional<int> status = p.wait(60s);
        ASSERT_TRUE(status) << "still running: " << p.out() << p.err();
        EXPECT_EQ(*status, c.status) << p.err();
        // Three wordings are accepted: the range check, a port that is not an integer, and the
        // option parser's message for a value that is not an int.
        EXPECT_TRUE(p.err().find("outside 1-65535") != std::string::npos ||
                    p.err().find("is not an integer") != std::string::npos || p.err().find("invalid int") != std::string::npos)
            << p.err();
    }
    // None of the programs may have bound the wrapped port before it exited.
    EXPECT_FALSE(kel_test::listening(w.port));
}

// The output options of the detector nodes name their own addresses.
TEST(PortRange, ABadOutputOptionIsCalledAnOutputAddress) {
    kel_test::TempDir home;
    for (const std::string program : {"pvWatchNode", "crest_finder", "sensorNodeAlt", "sensorNode", "frame_feed"}) {
        SCOPED_TRACE(program);
        // Three fields where ip:port is expected, so the address is refused for its form.
        std::vector<std::string> args{"-o", "127.0.0.1:5001:7"};
        // pvWatchNode also needs -pv, as in the cases above.
        if (program == "pvWatchNode") args.insert(args.end(), {"-pv", "v"});
        kel_test::ChildProcess p(kel_test::bin(program), args, {{"HOME", home.str()}});
        ASSERT_TRUE(p.wait(60s));
        EXPECT_NE(p.err().find("output address '127.0.0.1:5001:7' is not ip:port"), std::string::npos) << p.err();
        // The message must also never call it an input address.
        EXPECT_EQ(p.err().find("input address"), std::string::npos) << p.err();
    }
}
