// What the node does with messages it cannot handle, at start-up, at the end
// of its process, and beside another node.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>

#include "kel_test/ports.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::List;
using kel::Map;
using kel::Value;

// Scan 4 is opened with collect 0 (x 0, pos 0). Each of the messages that follow must be logged
// and dropped, except the trimmed collect 8, which still adds one row; collect 1 then adds the
// last. Hence three rows: x holds 0, the fill value, 0.5, and pos holds 0, -5, 1.
TEST(ArchiveNodeRobustness, MalformedAndUnexpectedMessagesBetweenCollectsLeaveTheScanIntact) {
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/intact";
    ASSERT_TRUE(rig.open_scan(4, dir, 1));

    // Sent raw, past the record encoder, so the node gets bytes it cannot decode; the first
    // expected ERROR line below is for it.
    rig.dealer->send(std::string_view("\xff not an encoded record"));
    // This and the next three are valid encodings but not usable records: a list, a record without
    // 'type', one whose 'type' is a number, and a kind the node does not take. Each maps to one
    // expected ERROR line.
    rig.send(Value(List{1, 2}));
    rig.send(Map{{"scan_id", 4}});
    rig.send(Map{{"type", 12}});
    rig.send(Map{{"type", "gui_scan_stop"}});
    // ZMQ_SNDMORE holds this frame back so that the next send joins it into one multipart message.
    // The node is expected to log it as 3 frames and drop it whole, so collect 7 never adds a row.
    rig.dealer->send(std::string_view("extra frame"), ZMQ_SNDMORE);
    rig.send(collect(4, 7));  // the two frames of this message are ignored together
    Value odd = collect(4, 8);
    // Only 'x' is left as a data key, and it is a record a numeric dataset cannot take. The frame
    // still gets its row: x takes the fill value and the missing pos takes its configured default.
    odd["x"] = Map{{"not", "a number"}};  // a value its dataset cannot take
    odd.as_map().erase("img");
    odd.as_map().erase("pos");
    rig.send(odd);

    rig.send(collect(4, 1));
    rig.send(message("detector_scan_stop", 4));
    EXPECT_EQ(rig.reply_text(), "detector_scan_stop_ok") << rig.err();
    // 300 ms with no second reply shows that none of the dropped messages was answered.
    EXPECT_FALSE(rig.reply_text(300ms).has_value()) << "no message but the stop is answered";

    const std::vector<double> x = read_dataset(dir + "/a.h5", "/entry/data/x").as_array().to_vector<double>();
    ASSERT_EQ(x.size(), 3u);
    // NaN never equals itself, so the middle row is checked with isnan and not through a vector
    // comparison.
    EXPECT_TRUE(x[0] == 0 && std::isnan(x[1]) && x[2] == 0.5) << "the refused value's row holds the fill value";
    EXPECT_EQ(read_dataset(dir + "/a.h5", "/entry/data/pos").as_array().to_vector<int>(), (std::vector<int>{0, -5, 1}))
        << "a held key gives its default for the message that lacks it";
    const std::string err = rig.err();
    // Each expected text is the start of a log line. The last one names the refused key, frame and
    // dataset, and it is matched only up to the dataset path.
    for (const char* line : {"ERROR root: archiveNode: undecodable message of ",
                             "ERROR root: archiveNode: message ignored: a list, not a record",
                             "ERROR root: archiveNode: message ignored: its 'type' is missing",
                             "ERROR root: archiveNode: message ignored: its 'type' is not a text: 12",
                             "ERROR root: archiveNode: gui_scan_stop: unexpected message kind, ignored",
                             "ERROR root: archiveNode: message of 3 frames ignored",
                             "ERROR root: archiveNode: scan 4, key 'x', frame 1: dataset '/entry/data/x'"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
    // wait(0ms) gives no exit status while the process is still alive.
    EXPECT_FALSE(rig.node->wait(0ms).has_value()) << "the node keeps running";
}

// Two DEALERs talk to one node at once, and each reply must go back to the socket that asked for
// it.
TEST(ArchiveNodeRobustness, EachClientGetsItsOwnReply) {
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    kel::Worker other(kel::DEALER, "127.0.0.1", rig.port);
    other.setsockopt(ZMQ_LINGER, 0);
    // The nested map and mixed list check that the GUI command is echoed value for value.
    Value command = Map{{"type", "gui_scan_start"}, {"client", "first"}, {"nested", Map{{"a", List{1, "two"}}}}};
    rig.send(command);
    other.send_dumps(Map{{"type", "get_current_filelist"}});
    ASSERT_TRUE(other.poll_in(15000));
    // No scan has started yet, so the file list is null.
    EXPECT_EQ(other.recv_loads(), Value(Map{{"filelist_dir_name", Value()}}));
    EXPECT_EQ(rig.reply(), command);
    // 200 ms with nothing more shows that the echo of rig's command did not also reach other.
    EXPECT_FALSE(other.poll_in(200));
}

// Nothing is sent inside the loop, so the expected line can only come from the record exchanged
// while start() waits for an answer. It must appear only when DEBUG is asked for.
TEST(ArchiveNodeRobustness, ReceivedRecordsAreLoggedOnlyAtDebugLevel) {
    const std::string line = "DEBUG root: archiveNode: received {\"type\": \"get_current_filelist\"}";
    for (bool debug : {false, true}) {
        // An empty argument list leaves the node at its default log level, whereas the rig's
        // default arguments would ask for INFO.
        NodeRig rig({}, debug ? std::vector<std::string>{"--log-level", "DEBUG"} : std::vector<std::string>{});
        ASSERT_TRUE(rig.start()) << rig.err();
        EXPECT_EQ(rig.err().find(line) != std::string::npos, debug) << rig.err();
    }
}

// There is one run per endpoint. A socket of the test already holds that port when the node
// starts, so the node's bind must fail.
TEST(ArchiveNodeRobustness, AnEndpointThatCannotBeBoundEndsTheNodeWithAMessage) {
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "hold port taken" : "storage port taken");
        NodeRig rig;
        const int taken = hold ? rig.hold_port : rig.port;
        kel::Worker squatter(kel::PULL, "127.0.0.1", taken, false);
        // The node is started directly rather than through start(), which waits for an answer.
        // Here the node must end with exit code 1, and its stderr must name the endpoint and the
        // port.
        kel_test::ChildProcess node(kel_test::bin("archiveNode"), {}, {{"HOME", rig.home.str()}});
        EXPECT_EQ(node.wait(15s), 1);
        const std::string expected = std::string("archiveNode: cannot bind the ") +
                                     (hold ? "hold endpoint" : "storage endpoint") + " at tcp://127.0.0.1:" +
                                     std::to_string(taken) + ": Address already in use";
        EXPECT_NE(node.err().find(expected), std::string::npos) << node.err();
    }
}

TEST(ArchiveNodeRobustness, TwoNodesRunOnOneHostEachHoldingItsPort) {
    NodeRig a, b;
    ASSERT_TRUE(a.start()) << a.err();
    ASSERT_TRUE(b.start()) << b.err();
    // A new socket on each node's hold port must fail with zmq::error_t, showing that both nodes
    // hold their own port at the same time.
    EXPECT_THROW(kel::Worker(kel::PULL, "127.0.0.1", a.hold_port, false), zmq::error_t) << "the hold port is taken";
    EXPECT_THROW(kel::Worker(kel::PULL, "127.0.0.1", b.hold_port, false), zmq::error_t);
}

// Scan 9 is left open with 2 collects. SIGTERM must end the node with status 0, leave both rows in
// the file, and log that the scan was not stopped.
TEST(ArchiveNodeRobustness, EndingTheProcessClosesTheFilesOfAnOpenScan) {
    NodeRig rig;
    ASSERT_TRUE(rig.start()) << rig.err();
    const std::string dir = rig.data() + "/ended";
    ASSERT_TRUE(rig.open_scan(9, dir, 2));
    rig.send(Map{{"type", "get_current_filelist"}});  // answered after the collects are written
    ASSERT_TRUE(rig.reply().has_value());
    ::kill(rig.node->pid(), SIGTERM);
    EXPECT_EQ(rig.node->wait(15s), 0) << rig.err();
    EXPECT_EQ(dataset_shape(dir + "/a.h5", "/entry/data/x"), (std::vector<std::size_t>{2}));
    EXPECT_NE(rig.err().find("scan 9 was not stopped (the node is ending)"), std::string::npos) << rig.err();
}

// Each case rewrites one piece of the generated settings text and expects exit code 1 with a
// message naming the setting. c.from must occur in the text, because the replacement happens at
// the position find returns.
TEST(ArchiveNodeRobustness, UnusableSettingsEndTheNodeWithAMessage) {
    struct Case {
        const char* name;
        std::string from, to;
        const char* expected;
    };
    // The first case inserts receiveQueue: 0 directly under the storage heading. The second
    // deletes the ip line, so that setting reads as null.
    const std::vector<Case> cases = {
        {"receive queue of 0", "storage:\n", "storage:\n  receiveQueue: 0\n",
         "storage.receiveQueue must be a whole number from 1 to 1000000, not 0"},
        {"no storage address", "  ip: 127.0.0.1\n", "", "storage.ip must be an address text, not null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeRig rig;
        std::string text = settings_text(rig.port, rig.hold_port, rig.data(), rig.settings);
        text.replace(text.find(c.from), c.from.size(), c.to);
        kel_test::write_file(rig.home / ".kel" / "kel_settings.yaml", text);
        kel_test::ChildProcess node(kel_test::bin("archiveNode"), {}, {{"HOME", rig.home.str()}});
        EXPECT_EQ(node.wait(15s), 1);
        EXPECT_NE(node.err().find(c.expected), std::string::npos) << node.err();
    }
}

// A port of the settings file is read by the one port rule (digits for 1 to
// 65535, as on a command line), and the error names its key.
TEST(ArchiveNodeRobustness, APortSettingItCannotUseIsNamedByItsKey) {
    struct Case {
        const char* key;
        std::string value;  // as written in the file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"port", "70000", "archiveNode: port 70000 of setting storage.port (settings file "},
        {"port", "\"20 080\"", "archiveNode: port '20 080' of setting storage.port (settings file "},
        {"port", "'+20080'", "archiveNode: port '+20080' of setting storage.port"},
        {"holdPort", "'20082x'", "archiveNode: port '20082x' of setting storage.holdPort"},
        {"holdPort", "0", "archiveNode: port 0 of setting storage.holdPort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.value);
        NodeRig rig;
        // The line to replace carries the rig's own value for the key, for example '  holdPort: '
        // followed by rig.hold_port. replaced_once throws unless that line occurs exactly once.
        const int port = std::string(c.key) == "port" ? rig.port : rig.hold_port;
        rig.use_settings(replaced_once(settings_text(rig.port, rig.hold_port, rig.data(), rig.settings),
                                       "  " + std::string(c.key) + ": " + std::to_string(port) + "\n",
                                       "  " + std::string(c.key) + ": " + c.value + "\n"));
        kel_test::ChildProcess node(kel_test::bin("archiveNode"), {}, {{"HOME", rig.home.str()}});
        EXPECT_EQ(node.wait(15s), 1);
        EXPECT_NE(node.err().find(c.expected), std::string::npos) << node.err();
        // Each bad port must stop the node before it binds anything, so the storage port stays
        // free.
        EXPECT_FALSE(kel_test::listening(rig.port)) << "nothing bound";
    }
}
