// Output addresses, input addresses, the processing-function option and check_buffer.
#include <gtest/gtest.h>

#include <filesystem>

#include "kel/fabric.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/tempdir.hpp"

namespace fs = std::filesystem;
using kel::List;
using kel::Map;
using kel::OutputTriple;
using kel::Value;
using Filter = kel::Worker::Filter;

namespace {

// Wraps a value list as a Filter so the table entries stay short.
Filter F(std::vector<Value> v) { return Filter(std::move(v)); }

}  // namespace

TEST(ParseOutput, SplitsAddressesIntoTriples) {
    struct Case {
        std::string item;
        OutputTriple expected;
    };
    std::vector<Case> table = {
        {"10.0.0.5:700", {"10.0.0.5", 700, std::nullopt}},
        {" 10.0.0.5:700", {" 10.0.0.5", 700, std::nullopt}},
        {"localhost:700", {"localhost", 700, std::nullopt}},
        {"10.0.0.5:700:['ladder', 'sweep']", {"10.0.0.5", 700, F({"ladder", "sweep"})}},
        {"10.0.0.5:700:[ladder,sweep]", {"10.0.0.5", 700, F({"ladder", "sweep"})}},
        {"10.0.0.5:700:ladder,sweep", {"10.0.0.5", 700, F({"ladder", "sweep"})}},
        {"10.0.0.5:700:[]", {"10.0.0.5", 700, F({""})}},
        {"10.0.0.5:700:", {"10.0.0.5", 700, F({""})}},
        {"10.0.0.5:700:[\"sweep\"]", {"10.0.0.5", 700, F({"\"sweep\""})}},
        {"10.0.0.5:700:[' sweep']", {"10.0.0.5", 700, F({" sweep"})}},
        {"10.0.0.5:700:[sweep]:extra", {"10.0.0.5", 700, F({"sweep"})}},
        {"10.0.0.5:700:[a:b]", {"10.0.0.5", 700, F({"a"})}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.item);
        auto got = kel::parse_output(std::vector<std::string>{c.item});
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(got->front(), c.expected);
    }
    // An absent option gives nullopt, while an empty list gives an empty vector, so callers can
    // tell the two apart.
    EXPECT_FALSE(kel::parse_output(std::nullopt).has_value());
    EXPECT_TRUE(kel::parse_output(std::vector<std::string>{})->empty());
    // blanks around the port's digits are allowed, a sign is not, as on every other reader
    EXPECT_EQ(kel::parse_output(std::vector<std::string>{"10.0.0.5: 700 "})->front().port, 700);
    // Each bad item follows a valid one: the whole call throws instead of returning the good
    // entry.
    for (const char* bad : {"10.0.0.5", "10.0.0.5:port", "10.0.0.5:", ":", "10.0.0.5:+700", "10.0.0.5: 7 00"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(kel::parse_output(std::vector<std::string>{"1.2.3.4:5", bad}), std::invalid_argument);
    }
}

TEST(ParseOutput, PatternAndCommaVariants) {
    struct Case {
        std::string item;
        std::optional<OutputTriple> expected;
    };
    // parse_output1 is looser about the port ("700abc" is read as 700) and stricter about hosts. A
    // hostname or blank-led item yields a nullopt entry, not an exception. "[]" means no filter
    // here.
    std::vector<Case> table = {
        {"10.0.0.5:700", OutputTriple{"10.0.0.5", 700, std::nullopt}},
        {"10.0.0.5:700abc", OutputTriple{"10.0.0.5", 700, std::nullopt}},
        {"10.0.0.5:700:[]", OutputTriple{"10.0.0.5", 700, std::nullopt}},
        {"10.0.0.5:700:['ladder', \"sweep\"]", OutputTriple{"10.0.0.5", 700, F({"ladder", "sweep"})}},
        {"localhost:700", std::nullopt},
        {" 10.0.0.5:700", std::nullopt},
        {"10.0.0.5", std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.item);
        // One entry per item; an unmatched item stays as nullopt in place, so positions follow the
        // input list.
        auto got = kel::parse_output1({c.item});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got.front(), c.expected);
    }
    // A single bracketed bare name throws, though the quoted two-name list above is accepted.
    EXPECT_THROW(kel::parse_output1({"10.0.0.5:700:[sweep]"}), std::invalid_argument);

    // Commas between addresses split one item into several, so two items give three triples in
    // order.
    auto two = kel::parse_output2({"10.0.0.5:700,10.0.0.6:701", "10.0.0.7:702:[sweep]"});
    EXPECT_EQ(two, (std::vector<OutputTriple>{{"10.0.0.5", 700, std::nullopt},
                                              {"10.0.0.6", 701, std::nullopt},
                                              {"10.0.0.7", 702, F({"sweep"})}}));
    // Commas inside a filter and a trailing comma are both refused.
    EXPECT_THROW(kel::parse_output2({"10.0.0.5:700:[a,b]"}), std::invalid_argument);
    EXPECT_THROW(kel::parse_output2({"10.0.0.5:700,"}), std::invalid_argument);
}

TEST(ParseInput, TakesExactlyIpAndPort) {
    // Blanks and a newline around the port are trimmed. A third field, a sign, or a blank inside
    // the digits throws.
    EXPECT_EQ(kel::parse_input("0.0.0.0:5001"), (kel::InputAddress{"0.0.0.0", 5001}));
    EXPECT_EQ(kel::parse_input("localhost:5001"), (kel::InputAddress{"localhost", 5001}));
    EXPECT_EQ(kel::parse_input("localhost: 5001\n"), (kel::InputAddress{"localhost", 5001}));
    for (const char* bad : {"0.0.0.0:5001:7", "0.0.0.0", "0.0.0.0:x", ":", "localhost:+5001", "localhost:50 01"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(kel::parse_input(bad), std::invalid_argument);
    }
}

// The one host rule of every address reader: no empty or blank host, and
// digits and dots only when they are an IPv4 address; names go to the resolver.
TEST(ParseInput, TheHostRuleOfEveryAddress) {
    struct Case {
        std::string host;
        std::string refusal;  // empty: taken as written
    };
    // " localhost" is accepted with its blank kept, while a host of only blanks is refused.
    // Refusal texts quote both the host and the full address.
    const std::vector<Case> table = {
        {"127.0.0.1", ""},
        {"0.0.0.0", ""},
        {"255.255.255.255", ""},
        {"localhost", ""},
        {"*", ""},
        {"eth0", ""},
        {"detector-1.beamline.example", ""},
        {" localhost", ""},
        {"", "host '' of input address ':5001' is empty"},
        {" ", "host ' ' of input address ' :5001' is blank"},
        {"\t\n", "is blank"},
        {"999.1.1.1", "host '999.1.1.1' of input address '999.1.1.1:5001' is not an IPv4 address"},
        {"256.0.0.1", "is not an IPv4 address"},
        {"1.2.3", "is not an IPv4 address"},
        {"1.2.3.4.5", "is not an IPv4 address"},
        {"10", "is not an IPv4 address"},
        {"127.0.0.01", "is not an IPv4 address"},
        {"127..0.1", "is not an IPv4 address"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE("'" + c.host + "'");
        const std::string address = c.host + ":5001";
        // Accepted hosts pass unchanged through both readers and checked_host.
        if (c.refusal.empty()) {
            EXPECT_EQ(kel::parse_input(address).ip, c.host);
            EXPECT_EQ(kel::parse_output(std::vector<std::string>{address})->front().ip, c.host);
            EXPECT_EQ(kel::checked_host(c.host, "x"), c.host);
            continue;
        }
        // try/catch instead of EXPECT_THROW so the message can be checked; any other exception
        // type escapes and fails the test.
        try {
            kel::parse_input(address);
            ADD_FAILURE() << "accepted";
        } catch (const kel::HostError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        // The other two readers apply the same host rule and throw the same HostError.
        EXPECT_THROW(kel::parse_output(std::vector<std::string>{address}), kel::HostError);
        EXPECT_THROW(kel::parse_output2({address}), kel::HostError);
    }
}

TEST(ParseProcess, LoadsTheNamedFunctionThroughTheLoader) {
    kel_test::TempDir home;
    // HOME points at the temporary directory so "~/hooks" resolves there; ScopedEnv puts it back
    // at scope end.
    kel_test::ScopedEnv home_env("HOME", home.str());
    fs::create_directories(home / "hooks");
    fs::copy_file(fs::path(EXAMPLE_PLUGIN_DIR) / "process_example.so", home / "hooks" / "process_example.so");
    fs::copy_file(OPTIONS_PLUGIN, home / "hooks" / "options_plugin.so");

    // "dir:name" loads the exported name from the directory's shared objects. frame_sum over {1,
    // 2, 3} stores 6 as a double.
    kel::UserFunction sum = kel::parse_process("~/hooks:frame_sum");
    ASSERT_TRUE(sum);
    Value record = Map{{"frame", kel::NdArray::from(std::vector<std::uint16_t>{1, 2, 3}, {3})}};
    sum(record);
    EXPECT_EQ(record.get("frame_sum"), Value(6.0));

    // An absolute directory works like the "~" form.
    kel::UserFunction wrapped = kel::parse_process((home / "hooks").string() + ":wrapped");
    ASSERT_TRUE(wrapped);
    wrapped(record);
    EXPECT_EQ(record.get("wrapped"), Value(true));

    // An unknown name throws nothing: the result is empty and the message goes to stdout.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(kel::parse_process("~/hooks:correct"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "function correct not found in " + home.str() + "/hooks\n");

    // An absent option, a missing name, an extra field, or an export that is not a function all
    // throw invalid_argument.
    for (const std::optional<std::string>& bad : std::vector<std::optional<std::string>>{
             std::nullopt, std::string("~/hooks"), std::string("~/hooks:frame_sum:x"), std::string("~/hooks:not_a_function")}) {
        SCOPED_TRACE(bad.value_or("(absent)"));
        EXPECT_THROW(kel::parse_process(bad), std::invalid_argument);
    }

    // A file whose top-level code fails is reported and passed over.
    fs::copy_file(FAILING_PLUGIN, home / "hooks" / "failing.so");
    // A failing module in the same directory is reported on stdout but does not stop other names
    // from loading.
    testing::internal::CaptureStdout();
    kel::UserFunction beside_failing = kel::parse_process("~/hooks:wrapped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error loading module " + home.str() +
                                                          "/hooks/failing.so: top-level code of loader_failing failed\n");
    EXPECT_TRUE(beside_failing);
}

TEST(CheckBuffer, FindsAStopBesideAnotherTask) {
    Value collect = Map{{"type", "collect"}}, stop1 = Map{{"type", "stop"}, {"n", 1}}, stop2 = Map{{"type", "stop"}, {"n", 2}};
    struct Case {
        const char* name;
        List buffer;
        bool found;
        Value value;
    };
    // A stop is found only when the buffer also holds another task type; then the first stop is
    // returned, otherwise the whole buffer. "detector_scan_stop" does not count as a stop. The
    // scan ends once both kinds have been seen, so a later task without type is never read.
    std::vector<Case> table = {
        {"empty", {}, false, List{}},
        {"stops only", {stop1, stop2}, false, List{stop1, stop2}},
        {"others only", {collect, collect}, false, List{collect, collect}},
        {"a collect, then two stops", {collect, stop1, stop2}, true, stop1},
        {"a stop, then a collect", {stop2, collect, stop1}, true, stop2},
        {"detector_scan_stop is another type", {Map{{"type", "detector_scan_stop"}}}, false, List{Map{{"type", "detector_scan_stop"}}}},
        {"decided before a task without type", {collect, stop1, Map{}}, true, stop1},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto [found, value] = kel::check_buffer(c.buffer);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(value, c.value);
    }
    // A task without type that is reached before the decision throws KeyError.
    EXPECT_THROW(kel::check_buffer({collect, Map{}}), kel::KeyError);
}
