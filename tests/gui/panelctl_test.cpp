// The command-request client: requests to a GUI-node peer and a real storage
// node (archiveNode), merged replies, file lists, unusable replies, silent
// nodes and unusable addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kel/fabric.hpp"
#include "kel/panelctl.hpp"
#include "kel/settings/instances.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"
#include "kel_test/time_factor.hpp"
#include "kel_test/records.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;

namespace {

// One settings file for the whole test program, in place before the
// configuration snapshots are first made: the GUI node's port written as
// text, the storage node's as a number. The storage node under test reads
// the same file.
struct Home {
    kel_test::TempDir dir;
    // Each port comes from kel_test::free_port when Home is built, before any node binds it;
    // hold_port goes into the settings only as holdPort.
    int gui_port = kel_test::free_port();
    int storage_port = kel_test::free_port();
    int hold_port = kel_test::free_port();
    // HOME is overwritten for the whole test process, so every kel call made after this reads the
    // .kel/kel_settings.yaml written here.
    Home() {
        std::filesystem::create_directories(dir / ".kel");
        kel_test::write_file(dir / ".kel" / "kel_settings.yaml",
                             "gui:\n"
                             "  ip: 127.0.0.1\n"
                             "  port: \"" + std::to_string(gui_port) + "\"\n"
                             "storage:\n"
                             "  ip: 127.0.0.1\n"
                             "  port: " + std::to_string(storage_port) + "\n"
                             "  holdIp: 127.0.0.1\n"
                             "  holdPort: " + std::to_string(hold_port) + "\n"
                             "  files:\n"
                             "    file1:\n"
                             "      filename: scan.h5\n"
                             "      directorypath: " + (dir / "data").string() + "\n"
                             "      time_suffix: false\n"
                             "      step:\n"
                             "        start: {}\n"
                             "        collect: {}\n"
                             "        stop: {}\n"
                             "computerCenter:\n"
                             "  enable: false\n");
        ::setenv("HOME", dir.str().c_str(), 1);
    }
};
// The Home is a function-local static, built on the first call and shared by every test and helper
// after that.
Home& home() {
    static Home h;
    return h;
}
// Binding this namespace-scope reference calls home() during static initialization, before main
// and before any test body runs.
const Home& home_at_start = home();

// A GUI command node stand-in answering `n` requests with a record, a text frame or nothing.
struct GuiPeer {
    // Starts worker_peer in its gui-node mode with the port, the request count n and the answer
    // kind; the port defaults to the configured GUI port, so kel_req_cmd_gui reaches it with no
    // address given.
    GuiPeer(int n, const std::string& answer, int port = home().gui_port)
        : proc(kel_test::bin("worker_peer"), {"gui-node", std::to_string(port), std::to_string(n), answer}) {}
    // Tests assert this before sending, because a request sent before the peer prints "ready"
    // could reach a port that nothing has bound yet.
    bool ready() const { return proc.wait_for_output("ready", 15s); }
    // The records received, as the peer printed them.
    std::string received() const { return proc.out(); }
    kel_test::ChildProcess proc;
};

// archiveNode on the configured storage address; ready once it answers.
struct StorageNode {
    // archiveNode is given the same HOME, so it reads the same settings file and listens on
    // storage_port.
    StorageNode()
        : proc(kel_test::bin("archiveNode"), {"--log-level", "INFO"}, {{"HOME", home().dir.str()}}) {}
    // Returns the filelist_dir_name entry of the current file-list query, which is null while no
    // scan has started.
    Value filelist() { return kel::kel_get_current_filelist().get("filelist_dir_name"); }
    kel_test::ChildProcess proc;
};

// Sends a scan start straight to the storage node (it does not answer one) and
// waits until the node reports the scan's file list.
Value start_scan(StorageNode& storage) {
    // With ZMQ_LINGER at 2000, a pending start message is still flushed for up to 2 s after w
    // closes at return.
    kel::Worker w(kel::DEALER, "127.0.0.1", home().storage_port, true, nullptr, std::nullopt, {{ZMQ_LINGER, 2000}});
    w.send_dumps(Map{{"type", "detector_scan_start"}, {"scan_id", 1}, {"scan_type", "step"}});
    // Polls with no sleep until the list is non-null or 15 s pass; on a timeout it returns null,
    // which callers must check.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    Value list;
    while (list.is_null() && std::chrono::steady_clock::now() < deadline) list = storage.filelist();
    return list;
}

// filelist_dir_name is a list of [folder, file] pairs; here it holds one pair, [folder, "a.h5"].
Value gui_scan_start(const std::string& folder) {
    return Map{{"type", "gui_scan_start"},
               {"scan_id", 1},
               {"scan_type", "step"},
               {"filelist_dir_name", List{List{folder, "a.h5"}}}};
}

using kel_test::keys_of;

// Sets an environment variable for one test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The earlier value is copied so the destructor can restore it; a variable that was unset
        // stays as an empty optional.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // If the variable was unset before this object, it is removed, not set to an empty string.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name's storage must outlive the object; every caller here
    // passes a string literal.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

// The merged reply lists ret first, then the command's own fields. ret is "gui_scan_start_ok"
// unless the command carries its own ret, in which case that value is returned.
TEST(PanelctlMergedRequest, GuiReplyFirstThenStorageEntriesWhichWin) {
    struct Case {
        const char* name;
        Value extra_ret;  // a `ret` inside the command, or null
        Value expected_ret;
    };
    const Case cases[] = {
        {"command without ret", Value(), "gui_scan_start_ok"},
        {"command with its own ret", "from-command", "from-command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh one-request peer and storage node, so the two cases cannot see
        // each other's requests.
        GuiPeer gui(1, "record");
        ASSERT_TRUE(gui.ready()) << gui.proc.err();
        StorageNode storage;
        Value cmds = gui_scan_start((home().dir / "data").string());
        if (!c.extra_ret.is_null()) cmds["ret"] = c.extra_ret;

        // ip and port given are ignored: nothing listens there.
        Value reply = kel::kel_req_cmd_gui(
            Map{{"cmds", cmds}, {"ip", "127.0.0.1"}, {"port", kel_test::free_port()}}, List{"ignored", 3});

        // The order is checked as well as the set: ret comes before type, scan_id, scan_type and
        // filelist_dir_name.
        EXPECT_EQ(keys_of(reply),
                  (std::vector<std::string>{"ret", "type", "scan_id", "scan_type", "filelist_dir_name"}));
        EXPECT_EQ(reply.at("ret"), c.expected_ret);
        EXPECT_EQ(reply.at("type"), Value("gui_scan_start"));
        EXPECT_EQ(reply.at("filelist_dir_name"), cmds.at("filelist_dir_name"));
        // Checks that the GUI peer got the command itself, not only that the reply was merged.
        EXPECT_NE(gui.received().find("got {\"type\": \"gui_scan_start\""), std::string::npos) << gui.received();
    }
}

TEST(PanelctlFileList, AbsentUntilTheScanStartsThenTheScansList) {
    GuiPeer gui(1, "record");
    ASSERT_TRUE(gui.ready()) << gui.proc.err();
    StorageNode storage;
    // Before any scan the query still returns a map, with filelist_dir_name set to null.
    EXPECT_EQ(kel::kel_get_current_filelist(), Value(Map{{"filelist_dir_name", Value()}}));

    const std::string folder = (home().dir / "data" / "filelist").string();
    kel::kel_req_cmd_gui(Map{{"cmds", gui_scan_start(folder)}});
    // The GUI request alone does not give the storage node a file list; that happens only once
    // detector_scan_start arrives.
    EXPECT_EQ(storage.filelist(), Value());

    // After the start, the list is the folder and file that the earlier gui_scan_start named.
    EXPECT_EQ(start_scan(storage), Value(List{List{folder, "a.h5"}}));
}

// A GUI node that answers with a text frame or not at all fails the call; the
// storage node is not asked (its current file list stays).
TEST(PanelctlMergedRequest, UnusableOrMissingGuiReplyFailsAndStorageIsNotAsked) {
    // One storage node lives through all three blocks, so its file list can be compared at the
    // end.
    StorageNode storage;
    {
        GuiPeer gui(1, "record");
        ASSERT_TRUE(gui.ready()) << gui.proc.err();
        kel::kel_req_cmd_gui(Map{{"cmds", gui_scan_start((home().dir / "data" / "kept").string())}});
    }
    // Sets the storage node's list from the "kept" folder; the failing calls below name
    // "elsewhere" instead.
    const Value list = start_scan(storage);
    ASSERT_FALSE(list.is_null());

    {
        GuiPeer gui(1, "text");
        ASSERT_TRUE(gui.ready()) << gui.proc.err();
        try {
            kel::kel_req_cmd_gui(Map{{"cmds", gui_scan_start("elsewhere")}});
            ADD_FAILURE() << "a text reply was taken";
        } catch (const kel::ReplyError& e) {
            // The error text quotes the reply that was expected, in JSON quotes.
            EXPECT_NE(std::string(e.what()).find("\"gui_scan_start_ok\""), std::string::npos) << e.what();
        }
    }
    {
        GuiPeer gui(1, "none");
        ASSERT_TRUE(gui.ready()) << gui.proc.err();
        // The timeout is shortened through the environment and scaled by kel_test::scaled_ms, so
        // the call fails quickly.
        ScopedEnv timeout("KEL_REQ_TIMEOUT_MS", kel_test::scaled_ms(500ms).c_str());
        EXPECT_THROW(kel::kel_req_cmd_gui(Map{{"cmds", gui_scan_start("elsewhere")}}), kel::RequestTimeout);
        // The silent peer did receive the request, so the failure comes from the missing reply,
        // not from an undelivered request.
        EXPECT_TRUE(gui.proc.wait_for_output("got {", 15s));
    }
    // The list being unchanged shows that neither failed call sent "elsewhere" on to storage.
    EXPECT_EQ(storage.filelist(), list);
}

TEST(PanelctlRequest, TextReplyFailsQuotingTheText) {
    const int port = kel_test::free_port();
    GuiPeer gui(1, "text", port);
    ASSERT_TRUE(gui.ready()) << gui.proc.err();
    try {
        kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", port}, {"cmds", Map{{"type", "gui_scan_start"}}}});
        FAIL() << "a text reply was taken";
    } catch (const kel::ReplyError& e) {
        EXPECT_NE(std::string(e.what()).find("\"gui_scan_start_ok\""), std::string::npos) << e.what();
    }
}

// A request nobody answers fails after KEL_REQ_TIMEOUT_MS; its endpoint is
// closed at once, so a node that binds later never gets it.
TEST(PanelctlRequest, SilentNodeTimesOutAndTheRequestIsNotDeliveredLate) {
    ScopedEnv timeout("KEL_REQ_TIMEOUT_MS", kel_test::scaled_ms(300ms).c_str());
    const int port = kel_test::free_port();
    try {
        kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", port}, {"cmds", Map{{"type", "late"}}}});
        ADD_FAILURE() << "no time-out";
    } catch (const kel::RequestTimeout& e) {
        // The message gives the timeout in ms and warns that the node may still act on the
        // request.
        EXPECT_NE(std::string(e.what()).find(": no reply within " + kel_test::scaled_ms(300ms) +
                                             " ms; the node may still act on the request"),
                  std::string::npos)
            << e.what();
    }

    // A ROUTER on the same port after the timeout plays the node that shows up late.
    kel::Worker late(kel::ROUTER, "127.0.0.1", port, false);
    // With linger 0, closing this worker never waits on queued messages.
    late.setsockopt(ZMQ_LINGER, 0);
    // Nothing arrives within 1000 ms, so the timed-out request was dropped and not queued for the
    // late node.
    EXPECT_FALSE(late.poll_in(1000));
}

TEST(PanelctlRequest, PortAsNumberOrTextReachesTheSameNodeAndMissingCmdsSendsNull) {
    const int port = kel_test::free_port();
    // router-echo answers exactly three requests, one for each call below, and echoes back the
    // cmds it receives.
    kel_test::ChildProcess echo(kel_test::bin("worker_peer"), {"router-echo", std::to_string(port), "3"});
    ASSERT_TRUE(echo.wait_for_output("ready", 15s)) << echo.err();
    const Value cmds = Map{{"type", "probe"}};
    EXPECT_EQ(kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", port}, {"cmds", cmds}}), cmds);
    EXPECT_EQ(kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", std::to_string(port)}, {"cmds", cmds}}), cmds);
    // With no cmds key, null is sent, so the echo returns null.
    EXPECT_EQ(kel::kel_req_cmd(Map{{"ip", "127.0.0.1"}, {"port", port}}), Value());
}

TEST(PanelctlWrappers, MissingOrNullHostAndPortTakeTheDefaultsOtherValuesStay) {
    struct Case {
        const char* name;
        Value kwargs;
        Value ip, port;
    };
    const Value cmds = Map{{"type", "gui_scan_start"}};
    const Case cases[] = {
        {"only cmds", Map{{"cmds", cmds}}, "0.0.0.0", "DEFAULT"},
        {"null host and port", Map{{"ip", Value()}, {"port", Value()}, {"cmds", cmds}}, "0.0.0.0", "DEFAULT"},
        {"empty host kept", Map{{"ip", ""}, {"cmds", cmds}}, "", "DEFAULT"},
        {"empty port kept", Map{{"port", ""}, {"cmds", cmds}}, "0.0.0.0", ""},
        {"number port kept", Map{{"ip", "127.0.0.1"}, {"port", 7001}, {"cmds", cmds}}, "127.0.0.1", 7001},
    };
    // Two default ports are used, so the filled-in port is shown to follow the argument and is not
    // fixed.
    for (const char* default_port : {"6667", "6668"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + default_port);
            Value named = kel::panelctl::with_default_address(c.kwargs, "0.0.0.0", default_port);
            EXPECT_EQ(keys_of(named), (std::vector<std::string>{"ip", "port", "cmds"}));
            EXPECT_EQ(named.at("ip"), c.ip);
            // The "DEFAULT" marker stands for this loop's default port.
            EXPECT_EQ(named.at("port"), c.port == Value("DEFAULT") ? Value(default_port) : c.port);
            EXPECT_EQ(named.at("cmds"), cmds);
        }
    }
}

TEST(PanelctlWrappers, ReplyIsDiscardedAndAnEmptyHostFailsBeforeSending) {
    const int port = kel_test::free_port();
    // The peer answers two requests: one from kel_req_cmd_gui1 and one from kel_req_cmd_detector.
    GuiPeer gui(2, "record", port);
    ASSERT_TRUE(gui.ready()) << gui.proc.err();
    const Value cmds = Map{{"type", "gui_scan_start"}, {"n", 1}};
    kel::kel_req_cmd_gui1(Map{{"ip", "127.0.0.1"}, {"port", port}, {"cmds", cmds}});
    kel::kel_req_cmd_detector(Map{{"ip", "127.0.0.1"}, {"port", std::to_string(port)}, {"cmds", cmds}});
    // Both commands arrive in order; the first is matched in full, the second only by its start.
    EXPECT_TRUE(gui.proc.wait_for_output("got {\"type\": \"gui_scan_start\", \"n\": 1}\ngot", 15s)) << gui.received();

    // An empty host raises AddressError before sending, and a plain kel_req_cmd with no ip also
    // raises AddressError, since it has no default host.
    EXPECT_THROW(kel::kel_req_cmd_detector(Map{{"ip", ""}, {"port", port}, {"cmds", cmds}}), kel::AddressError);
    EXPECT_THROW(kel::kel_req_cmd(Map{{"port", port}, {"cmds", cmds}}), kel::AddressError);
}

// An unusable storage address fails the merged request before the GUI
// command node is sent anything.
TEST(PanelctlMergedRequest, BothAddressesAreCheckedBeforeAnythingIsSent) {
    GuiPeer gui(1, "record");
    ASSERT_TRUE(gui.ready()) << gui.proc.err();
    // This is a reference to the shared parser, so writing ip and port here changes the storage
    // address that kel_req_cmd_gui uses until they are restored.
    kel::StorageParser& storage = kel::storageParser();
    const Value ip = storage.ip, port = storage.port;
    struct Case {
        const char* name;
        Value ip, port;
    };
    const Case cases[] = {{"port missing", ip, Value()}, {"host missing", Value(), port}, {"empty host", "", port},
                          {"port no number", ip, "no-port"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storage.ip = c.ip;
        storage.port = c.port;
        EXPECT_ANY_THROW(kel::kel_req_cmd_gui(Map{{"cmds", Map{{"type", "first"}}}}));
    }
    // The address is restored before the real request, otherwise the merged call below would fail
    // too.
    storage.ip = ip;
    storage.port = port;

    // The peer answers one request: had any of the above reached it, this one would time out.
    StorageNode node;
    // The marker comes back in the merged reply, so this request reached the one-request peer.
    Value reply = kel::kel_req_cmd_gui(Map{{"cmds", Map{{"type", "gui_scan_start"}, {"marker", "second"}}}});
    EXPECT_EQ(reply.at("marker"), Value("second"));
    // No "first" command reached the peer, so every failing case stopped before sending to the GUI
    // node.
    EXPECT_EQ(gui.received().find("first"), std::string::npos) << gui.received();
}
