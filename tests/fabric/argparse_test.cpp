// The node command-line parser.
#include <gtest/gtest.h>

#include <optional>

#include "kel/fabric/argparse.hpp"

using kel::ArgumentParser;
using kel::Value;
using Words = std::vector<std::string>;

namespace {

// Builds a parser that covers each option form the tests use: a string default, one_or_more lists,
// an integer, exactly two metavars, choices, a flag and a required option. It is built anew for
// each parse.
ArgumentParser node_parser() {
    ArgumentParser p("node", "A node.");
    p.add_argument({"-n", "--name"}).default_value("AlignWorker");
    p.add_argument({"-i", "--inputs"}).one_or_more().help("Input IP addresses with ports");
    p.add_argument({"-pv", "--pv"}).one_or_more().help("process variables");
    p.add_argument({"-p", "--port"}).integer().default_value(6667);
    // The dest of this option is add_input, with its dashes turned into underscores, as the
    // table's dest column shows.
    p.add_argument({"--add-input"}).metavars({"IP", "PORT"}).help("add an input");
    // Choices are case-sensitive: "debug" is refused and all the allowed choices are listed.
    p.add_argument({"--log-level"}).choices({"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}).default_value("WARNING");
    p.add_argument({"--status"}).flag().help("query the status");
    // Leaving out -c exits with status 2, naming -c/--control among the required arguments.
    p.add_argument({"-c", "--control"}).required().help("Control endpoint IP:port");
    return p;
}

struct Outcome {
    // This stays -1 only when parse_args returned. Otherwise it holds the ProcessExit status,
    // which is 0 for --help and 2 for each refusal tested below.
    int status = -1;  // -1: parsed
    std::string err, out;
    Value values;
};

// Both streams are captured around the parse, so help and error text is collected rather than
// printed. all() gives the values as a Value that get() reads by dest.
Outcome parse(const Words& argv) {
    Outcome o;
    ArgumentParser p = node_parser();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    try {
        o.values = p.parse_args(argv).all();
    } catch (const kel::ProcessExit& e) {
        o.status = e.status;
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace

// Each case checks a single dest of the parsed result. Every case except the one that reorders
// options passes -c x because it is required, and stderr must stay empty.
TEST(ArgumentParser, ParsesTheFormsOfAnOption) {
    struct Case {
        const char* name;
        Words argv;
        const char* dest;
        Value expected;
    };
    std::vector<Case> table = {
        {"default", {"-c", "x"}, "name", "AlignWorker"},
        {"long name", {"-c", "x", "--name", "m1"}, "name", "m1"},
        {"short name with = ", {"-c", "x", "-n=m1"}, "name", "m1"},
        {"short name glued", {"-c", "x", "-nm1"}, "name", "m1"},
        {"long name with =", {"-c", "x", "--name=m1"}, "name", "m1"},
        {"last occurrence wins", {"-c", "x", "-n", "a", "-n", "b"}, "name", "b"},
        {"one or more up to the next option", {"-i", "a:1", "b:2", "-c", "x"}, "inputs", kel::List{"a:1", "b:2"}},
        {"multi-letter single-dash name", {"-c", "x", "-pv", "A:B", "C:D"}, "pv", kel::List{"A:B", "C:D"}},
        {"integer value", {"-c", "x", "-p", "7000"}, "port", 7000},
        {"negative number is a value", {"-c", "x", "-p", "-5"}, "port", -5},
        {"integer default", {"-c", "x"}, "port", 6667},
        {"exactly two values", {"-c", "x", "--add-input", "0.0.0.0", "5001"}, "add_input", kel::List{"0.0.0.0", "5001"}},
        {"switch given", {"-c", "x", "--status"}, "status", true},
        {"switch absent", {"-c", "x"}, "status", false},
        {"absent without default", {"-c", "x"}, "inputs", Value()},
        {"a choice", {"-c", "x", "--log-level", "DEBUG"}, "log_level", "DEBUG"},
        {"options in any order", {"--status", "-c", "x", "-i", "z:9"}, "control", "x"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        Outcome o = parse(c.argv);
        // On failure, the parser's stderr text is printed with the assertion.
        ASSERT_EQ(o.status, -1) << o.err;
        EXPECT_EQ(o.values.get(c.dest), c.expected);
        EXPECT_EQ(o.err, "");
    }
}

// Every refusal must exit with status 2, print the usage first on stderr and the error on a line
// of its own, and print nothing on stdout.
TEST(ArgumentParser, RefusesMalformedCommandLinesWithUsageOnStderr) {
    struct Case {
        Words argv;
        const char* error;
    };
    std::vector<Case> table = {
        {{"-c", "x", "--bogus"}, "node: error: unrecognized arguments: --bogus"},
        {{"-c", "x", "stray"}, "node: error: unrecognized arguments: stray"},
        {{"-c", "x", "-n"}, "node: error: argument -n/--name: expected one argument"},
        {{"-c", "x", "-i"}, "node: error: argument -i/--inputs: expected at least one argument"},
        {{"-c", "x", "--add-input", "0.0.0.0"}, "node: error: argument --add-input: expected 2 arguments"},
        {{"-c", "x", "--log-level", "debug"},
         "node: error: argument --log-level: invalid choice: 'debug' (choose from 'DEBUG', 'INFO', 'WARNING', 'ERROR', "
         "'CRITICAL')"},
        {{"-c", "x", "-p", "50x1"}, "node: error: argument -p/--port: invalid int value: '50x1'"},
        {{"-c", "x", "--status=yes"}, "node: error: argument --status: ignored explicit argument 'yes'"},
        {{"-n", "m1"}, "node: error: the following arguments are required: -c/--control"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.error);
        Outcome o = parse(c.argv);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind("usage: node [-h] [-n NAME]", 0), 0u) << o.err;
        // Surrounding the expected error with newlines means it must fill a whole line, not just
        // appear somewhere inside one.
        EXPECT_NE(o.err.find(std::string("\n") + c.error + "\n"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

// --help wins over the rest of the command line: it exits with status 0 and writes to stdout, not
// stderr.
TEST(ArgumentParser, HelpListsEveryOptionAndEndsWithSuccess) {
    Outcome o = parse({"-c", "x", "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("usage: node [-h] [-n NAME] [-i INPUTS [INPUTS ...]] [-pv PV [PV ...]] [-p PORT] "
                         "[--add-input IP PORT] [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}] [--status] "
                         "-c CONTROL\n"),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("\nA node.\n"), std::string::npos);
    // The help column is 24 wide: "  --status" is 10 characters, and 14 spaces pad it to 24.
    EXPECT_NE(o.out.find("  --status              query the status\n"), std::string::npos) << o.out;
    // An option text wider than the column puts its help on the next line, indented 24 spaces.
    EXPECT_NE(o.out.find("  -i INPUTS [INPUTS ...], --inputs INPUTS [INPUTS ...]\n"
                         "                        Input IP addresses with ports\n"),
              std::string::npos);
}

// A port option reads its word by the one port rule (digits for 1-65535, blanks
// around them allowed); a
// least value refuses smaller numbers. Both refuse the command line.
TEST(ArgumentParser, PortAndLeastValueOptions) {
    // An empty port means the command line was refused, and then the error text is checked instead
    // of the values.
    struct Case {
        Words argv;
        std::optional<Value> port, batch;  // parsed values, or none: refused
        std::string error;
    };
    const std::vector<Case> table = {
        {{"-p", "80", "-b", "1"}, Value(80), Value(1), ""},
        {{"-p", "065535"}, Value(65535), Value(1), ""},
        {{"-p", "+80"}, {}, {}, "prog: error: argument -p/--port: port '+80' of this option is not an integer"},
        {{"-p", " 80"}, Value(80), Value(1), ""},
        {{"-p", "80\n"}, Value(80), Value(1), ""},
        {{"-p", "8 0"}, {}, {}, "argument -p/--port: port '8 0' of this option is not an integer"},
        {{"-p", " "}, {}, {}, "argument -p/--port: port ' ' of this option is not an integer"},
        {{"-p", "70000"}, {}, {}, "argument -p/--port: port 70000 of this option is outside 1-65535"},
        {{"-b", "0"}, {}, {}, "prog: error: argument -b/--batch: invalid value: 0 (at least 1)"},
        {{"-b", "-3"}, {}, {}, "argument -b/--batch: invalid value: -3 (at least 1)"},
        {{"-b", "x"}, {}, {}, "argument -b/--batch: invalid int value: 'x'"},
    };
    for (const Case& c : table) {
        // The last word of each command line is the value under test, so it names the trace.
        SCOPED_TRACE(c.argv.back());
        ArgumentParser p("prog");
        p.add_argument({"-p", "--port"}).port().default_value(6667);
        p.add_argument({"-b", "--batch"}).at_least(1).default_value(1);
        testing::internal::CaptureStderr();
        std::optional<kel::Arguments> parsed;
        int status = -1;
        try {
            parsed = p.parse_args(c.argv);
        } catch (const kel::ProcessExit& e) {
            status = e.status;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // A set port marks a case that must parse; both values are compared and the error checks
        // are skipped.
        if (c.port) {
            ASSERT_TRUE(parsed) << err;
            EXPECT_EQ(parsed->get("port"), *c.port);
            EXPECT_EQ(parsed->get("batch"), *c.batch);
            continue;
        }
        EXPECT_EQ(status, 2);
        EXPECT_EQ(err.rfind("usage: prog", 0), 0u) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}
