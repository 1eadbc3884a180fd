// The merger programs drop what is no scan message (a payload that does not
// decode, a value that is not a record, a record without `type` or with a
// `type` no merger step handles) with a WARNING that names the input, the
// sender and the count so far (the 1st, 10th and 100th, then every 1000th),
// and go on serving.
#include <gtest/gtest.h>

#include <signal.h>

#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/fabric/dropped_messages.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// A DEALER with its own routing identity, sending raw frames to a merger input.
class NamedSender {
public:
    NamedSender(const std::string& identity, int port) : socket_(context_, zmq::socket_type::dealer) {
        socket_.set(zmq::sockopt::routing_id, identity);
        socket_.set(zmq::sockopt::linger, 5000);
        socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    void raw(const std::string& bytes) { socket_.send(zmq::buffer(bytes), zmq::send_flags::none); }
    void record(const Value& v) { raw(kel::encode_string(v)); }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// The line of `text` that holds `part`, or an empty text.
std::string line_with(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos) return {};
    const std::size_t from = text.rfind('\n', at);
    const std::size_t to = text.find('\n', at);
    return text.substr(from == std::string::npos ? 0 : from + 1, to == std::string::npos ? to : to - from - 1);
}

}  // namespace

TEST(DroppedMessages, ReportedCountsAreTheFirstTenthHundredthAndEveryThousandth) {
    std::vector<std::uint64_t> reported;
    for (std::uint64_t n = 1; n <= 3000; ++n)
        if (kel::drop_reported(n)) reported.push_back(n);
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 10, 100, 1000, 2000, 3000}));
    EXPECT_EQ(kel::sender_text(kel::Bytes(std::string_view("flooder"))), "'flooder'");
    EXPECT_EQ(kel::sender_text(kel::Bytes(std::string_view("\0\x80\0\0\x2a", 5))), "0x008000002a");
}

TEST(DroppedMessages, EachMergerProgramWarnsWithSenderAndCountAndGoesOnServing) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> entry;  // the words before the wiring
        bool reads_type;                 // a merger of scans: a record of an unknown type is no scan message
    };
    const std::vector<Case> cases = {
        {"plain merger", "kel_run", {"AlignWorkerRun", "-n", "dropper"}, false},
        {"stopping merger", "kel_run", {"AlignWorkerStopRun", "-n", "dropper"}, true},
        {"acknowledging merger", "kel_run", {"AlignWorkerStopRunAck", "-n", "dropper"}, true},
        {"dynamic merger", "kel_fabric", {"-n", "dropper", "-c", "127.0.0.1:" + std::to_string(kel_test::free_port())},
         true},
    };
    kel_test::TempDir home;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int input = kel_test::free_port();
        kel_test::RouterSink sink;
        std::vector<std::string> args = c.entry;
        for (const std::string& word : std::vector<std::string>{"-i", "127.0.0.1:" + std::to_string(input), "-o",
                                                                "127.0.0.1:" + std::to_string(sink.port())})
            args.push_back(word);
        kel_test::ChildProcess merger(kel_test::bin(c.program), args, {{"HOME", home.str()}});
        ASSERT_TRUE(merger.wait_for_output("\n", 20s)) << merger.err();
        ASSERT_TRUE(kel_test::wait_listening(input, 20s));
        const std::string at = "dropper: channel 0 at tcp://127.0.0.1:" + std::to_string(input) + ": ";

        NamedSender flooder("flooder", input);
        flooder.record(Value(5));  // not a record: the first drop is reported
        ASSERT_TRUE(merger.wait_for_error(at + "message from sender 'flooder' dropped (", 20s)) << merger.err();
        const std::string first = line_with(merger.err(), at + "message from sender 'flooder'");
        EXPECT_NE(first.find(" WARNING "), std::string::npos) << first;
        EXPECT_NE(first.find("; 1 message dropped on this input so far"), std::string::npos) << first;
        // Drops 2 to 9 are counted without a line; the 10th is reported.
        flooder.raw("\xff\xff not CBOR");
        flooder.record(List{1, 2});
        const Value open = Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"scan_type", "sweep"}};
        if (c.reads_type) {
            // an unknown type in a scan the merger holds is dropped as well as one in no scan
            flooder.record(open);
            flooder.record(Map{{"type", "detector_scan_bogus"}, {"scan_id", 1}, {"scan_type", "sweep"}});
            flooder.record(Map{{"scan_id", 1}, {"scan_type", "sweep"}});
        } else {
            flooder.record(Value("text"));
            flooder.record(Value(2.5));
        }
        for (int i = 0; i < 5; ++i) flooder.record(Value(i));
        ASSERT_TRUE(merger.wait_for_error("; 10 messages dropped on this input so far", 20s)) << merger.err();
        EXPECT_EQ(merger.err().find("messages dropped on this input so far"),
                  merger.err().find("; 10 messages dropped on this input so far") + 5)
            << "a drop between the 1st and the 10th was reported:\n" << merger.err();

        // The merger goes on serving: a scan message from the same sender goes through.
        if (c.reads_type) {
            EXPECT_EQ(sink.next(20s), std::optional<Value>(open));
        }
        const Value start = Map{{"type", "detector_scan_start"}, {"scan_id", 8}, {"scan_type", "sweep"}};
        flooder.record(start);
        const std::optional<Value> got = sink.next(20s);
        ASSERT_TRUE(got) << merger.err();
        EXPECT_EQ(*got, start);
        ::kill(merger.pid(), SIGTERM);
        EXPECT_EQ(merger.wait(60s), 0) << merger.err();
    }
}
