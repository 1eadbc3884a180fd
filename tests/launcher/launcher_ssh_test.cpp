// Launches against a real sshd on loopback: relayed output, host-key checks,
// secrets kept out of every line, launch lines run by the remote shell,
// failures and the wait list.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kel/launcher.hpp"
#include "kel/logging.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/sshd.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::Map;
using kel::Value;
using kel_test::SshServer;

namespace {

// Fixture that starts a loopback sshd through SshServer for each test and writes a known_hosts
// file holding its host-key line, so starts with settings() verify the key.
class LauncherSsh : public ::testing::Test {
protected:
    void SetUp() override {
        // When the server cannot run, the test is skipped with the reason SshServer gives, before
        // sshd is made.
        if (auto reason = SshServer::unavailable()) GTEST_SKIP() << *reason;
        sshd = std::make_unique<SshServer>();
        known_hosts = sshd->write_known_hosts("known_hosts", sshd->known_hosts_line() + "\n");
    }

    // Connection settings of the test user at the server.
    Value settings() const {
        return Map{{"hostname", "127.0.0.1"},     {"port", sshd->port()},           {"username", sshd->user()},
                   {"key_filename", sshd->client_key()}, {"known_hosts", known_hosts}, {"timeout", 10}};
    }
    // A worker is the connection settings plus command and args; the launch line tests show both
    // halves reach the remote shell, so either may hold shell syntax.
    Value worker(const Value& command, const Value& args) const {
        Value w = settings();
        w["command"] = command;
        w["args"] = args;
        return w;
    }

    // Relays until at most `left` wait-list entries remain; returns what was written.
    static std::string relay_until(kel::Relay& relay, std::size_t left = 0) {
        std::ostringstream out;
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (relay.watched() > left && std::chrono::steady_clock::now() < deadline) relay.relay_once(100ms, out);
        return out.str();
    }
    // Runs one worker to its end and returns its relayed output.
    std::string run(const Value& command, const Value& args) {
        auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(List{worker(command, args)});
        kel::Relay relay(entities);
        return relay_until(relay);
    }

    std::unique_ptr<SshServer> sshd;
    std::string known_hosts;
};

// "SHA256:..." of the server's host key, as ssh-keygen prints it.
std::string fingerprint(const SshServer& sshd) {
    // ssh-keygen -l prints the key size first and the fingerprint second, so the two reads below
    // skip the size and keep the fingerprint.
    kel_test::ChildProcess keygen("/usr/bin/ssh-keygen", {"-l", "-f", (sshd.dir() / "host_key.pub").string()});
    keygen.wait(30s);
    std::istringstream line(keygen.out());
    std::string bits, fp;
    line >> bits >> fp;
    return fp;
}

// A start that must fail: its error text and what it printed.
struct Failure {
    std::string error;
    std::string printed;
};
// Runs start with stdout captured and returns the exception text, or "(no failure)" if start
// returns, plus everything printed; only std::exception throws are caught.
template <typename Start>
Failure failing(Start start) {
    Failure f;
    testing::internal::CaptureStdout();
    try {
        start();
        f.error = "(no failure)";
    } catch (const std::exception& e) {
        f.error = e.what();
    }
    // The capture ends on both paths because the catch does not rethrow; left open it would
    // swallow later output.
    f.printed = testing::internal::GetCapturedStdout();
    return f;
}

}  // namespace

// One worker splits its line into command and args, the other holds it all in command; the two
// outputs may arrive in either order, so both are accepted.
TEST_F(LauncherSsh, TwoWorkersAreRelayedUntilBothEnd) {
    kel::Dispatcher<kel::RemoteWorkEntity> d(List{worker("printf", "'first %s|' one"), worker("printf 'second|'", "")});
    d.dispatch();
    ASSERT_EQ(d.workerEntityArray->size(), 2u);
    EXPECT_EQ((*d.workerEntityArray)[0].command, Value("printf"));
    EXPECT_EQ((*d.workerEntityArray)[0].function_args, Value("'first %s|' one"));
    kel::Relay relay(*d.workerEntityArray);
    // Two workers give four wait-list entries; the ended-channel test notes one running channel
    // counted twice.
    EXPECT_EQ(relay.watched(), 4u);
    std::string out = relay_until(relay);
    EXPECT_TRUE(out == "first one|second|" || out == "second|first one|") << out;
}

TEST_F(LauncherSsh, HostKeysAreCheckedAgainstTheKnownHostsFile) {
    const std::string fp = fingerprint(*sshd);
    ASSERT_EQ(fp.rfind("SHA256:", 0), 0u) << fp;
    const std::string host = "[127.0.0.1]:" + std::to_string(sshd->port());
    const std::string changed = sshd->changed_known_hosts_line() + "\n";
    struct Case {
        const char* name;
        // The text "(none)" means no file is written at all, unlike the empty file of the
        // "unknown" case.
        std::string file_text;  // none: no file at all
        bool accept_new;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {"known", sshd->known_hosts_line() + "\n", false, true, ""},
        {"unknown", "", false, false, "unknown"},
        {"no file", "(none)", false, false, "unknown"},
        {"changed", changed, false, false, "changed"},
        {"changed, accept-new", changed, true, false, "changed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file per case, numbered by n, keeps one case's file from affecting the next.
        std::string path = (sshd->dir() / ("kh" + std::to_string(n++))).string();
        if (c.file_text != "(none)") kel_test::write_file(path, c.file_text);
        Value s = settings();
        s["known_hosts"] = path;
        s["accept_new_host_key"] = c.accept_new;
        kel::RemoteWorkEntity e(Map{{"command", "true"}, {"args", ""}});
        if (c.accepted) {
            testing::internal::CaptureStdout();
            EXPECT_TRUE(e.start(s));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            continue;
        }
        Failure f = failing([&] { e.start(s); });
        EXPECT_NE(f.error.find(c.why), std::string::npos) << f.error;
        EXPECT_NE(f.error.find(host), std::string::npos) << f.error;
        EXPECT_NE(f.error.find(fp), std::string::npos) << f.error;
        // The failure line printed is the error text plus one newline.
        EXPECT_EQ(f.printed, f.error + "\n");
        if (c.file_text != "(none)") {
            EXPECT_EQ(kel_test::read_file(path), c.file_text);
        }
    }
}

// With accept_new_host_key a start against a file with no entry succeeds and stores the key; a
// second start without accept_new then succeeds against that stored entry.
TEST_F(LauncherSsh, AcceptNewAddsAnUnknownKeyWhichIsThenVerified) {
    const std::string path = (sshd->dir() / "ssh" / "new_known_hosts").string();
    Value s = settings();
    s["known_hosts"] = path;
    s["accept_new_host_key"] = true;
    kel::RemoteWorkEntity first(Map{{"command", "true"}, {"args", ""}});
    EXPECT_TRUE(first.start(s));
    const std::string text = kel_test::read_file(path);
    // Only the text after the first space of the server's line is searched for, so the host field
    // as stored need not match.
    EXPECT_NE(text.find(sshd->known_hosts_line().substr(sshd->known_hosts_line().find(' ') + 1)), std::string::npos)
        << text;

    s["accept_new_host_key"] = false;
    kel::RemoteWorkEntity second(Map{{"command", "true"}, {"args", ""}});
    EXPECT_TRUE(second.start(s));
}

// Three failing starts: a password login, a passphrase with an unknown host key, and misspelt
// secret names; each prints the connect failure line with its settings, secrets must show as
// '***', and "S3cr3t" must reach no printed line, error or log record.
TEST_F(LauncherSsh, SecretsAppearInNoLineOrError) {
    std::vector<std::string> logged;
    auto capture = std::make_shared<kel::logging::CallbackHandler>(
        [&](const kel::logging::LogRecord& r) { logged.push_back(r.msg); });
    kel::logging::getLogger().add_handler(capture);

    Value by_password = Map{{"hostname", "127.0.0.1"}, {"port", sshd->port()},       {"username", sshd->user()},
                            {"password", "pw-S3cr3t"}, {"known_hosts", known_hosts}, {"timeout", 10}};
    Value unknown_host = settings();
    unknown_host["passphrase"] = "pp-S3cr3t";
    unknown_host["known_hosts"] = (sshd->dir() / "empty_known_hosts").string();
    Value misspelt = settings();  // refused as an unknown setting, yet masked in the line
    misspelt["passwd"] = "pw-S3cr3t";
    misspelt["api_token"] = "tk-S3cr3t";
    for (const Value& s : {by_password, unknown_host, misspelt}) {
        kel::RemoteWorkEntity e(Map{{"command", "true"}, {"args", ""}});
        Failure f = failing([&] { e.start(s); });
        EXPECT_NE(f.printed.find("connect to host failed. params: {"), std::string::npos) << f.printed;
        EXPECT_NE(f.printed.find(": '***'"), std::string::npos) << f.printed;
        EXPECT_EQ(f.printed.find("S3cr3t"), std::string::npos) << f.printed;
        EXPECT_EQ(f.error.find("S3cr3t"), std::string::npos) << f.error;
    }
    // The handler is removed before the test returns because its callback refers to the local
    // `logged`.
    kel::logging::getLogger().remove_handler(capture);
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
    }
}

// The launch line goes to the remote user's shell as written: operators
// start scripts from their home, chain steps and redirect output.
TEST_F(LauncherSsh, TheLaunchLineRunsInTheRemoteShell) {
    const std::filesystem::path home = sshd->home();
    {
        // The block closes the stream, flushing the script, before it is made executable and run.
        std::ofstream script(home / "x.sh");
        script << "#!/bin/sh\nprintf '[x.sh %s]' \"$1\"\n";
    }
    std::filesystem::permissions(home / "x.sh", std::filesystem::perms::owner_all);
    struct Case {
        std::string command, args, out;
    };
    // Command and args are joined with a space and run by the shell: "$HOME" expands remotely,
    // ";", "&&" and "||" chain, and ">" takes the args as its target, so the last row writes
    // ~/out.txt and cats it back.
    const Case cases[] = {
        {"~/x.sh", "one", "[x.sh one]"},
        {"printf '[%s]'", "\"$HOME\"", "[" + home.string() + "]"},
        {"printf a;", "printf b", "ab"},
        {"true &&", "printf and", "and"},
        {"false &&", "printf never || printf or", "or"},
        {"printf redirected >", "~/out.txt; cat $HOME/out.txt", "redirected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args);
        EXPECT_EQ(run(c.command, c.args), c.out);
    }
    EXPECT_TRUE(std::filesystem::exists(home / "out.txt"));
}

// Nothing listens on the free port; the printed line must start with the settings and " e: ",
// carry a reason, end in a newline and equal the error plus that newline.
TEST_F(LauncherSsh, ClosedPortPrintsTheFailureLineAndFails) {
    const int port = kel_test::free_port();
    kel::RemoteWorkEntity e(Map{{"hostname", "127.0.0.1"}, {"port", port}, {"command", "true"}, {"args", ""}});
    Failure f = failing([&] { e.start(); });
    const std::string head = "connect to host failed. params: {'hostname': '127.0.0.1', 'port': " +
                             std::to_string(port) + "} e: ";
    ASSERT_EQ(f.printed.rfind(head, 0), 0u) << f.printed;
    EXPECT_GT(f.printed.size(), head.size() + 1);
    EXPECT_EQ(f.printed.back(), '\n');
    EXPECT_EQ(f.error + "\n", f.printed);
}

// A server that accepts the connection and never speaks: the start fails
// once `timeout` has passed instead of waiting for ever.
TEST_F(LauncherSsh, SilentServerFailsAfterTheTimeout) {
    // A listening socket on a kernel-chosen loopback port: connects complete into its backlog, but
    // nothing is ever read or written, so the handshake gets no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    Value s = settings();
    s["port"] = ntohs(addr.sin_port);
    s["timeout"] = 0.5;
    kel::RemoteWorkEntity e(Map{{"command", "true"}, {"args", ""}});
    Failure f = failing([&] { e.start(s); });
    ::close(fd);
    EXPECT_NE(f.error.find("did not finish within"), std::string::npos) << f.error;
}

// The worker's own port has nothing listening, yet the start succeeds, so settings given to start
// replace the worker's; a setting the launcher does not know is refused by name.
TEST_F(LauncherSsh, StartWithSettingsUsesOnlyThose) {
    Value w = worker("printf", "ok");
    w["port"] = kel_test::free_port();  // nothing listens there
    kel::RemoteWorkEntity e(w);
    EXPECT_TRUE(e.start(settings()));

    Value extra = settings();
    extra["look_for_keys"] = false;
    Failure f = failing([&] { e.start(extra); });
    EXPECT_NE(f.error.find("unknown connect setting 'look_for_keys'"), std::string::npos) << f.error;
}

// printf ends while cat keeps running; after the ended worker's entries leave, cat's two remain,
// and five 20 ms rounds must relay nothing and add no wakeups.
TEST_F(LauncherSsh, EndedChannelLeavesTheWaitListAndWakesNothing) {
    auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(List{worker("printf", "done"), worker("cat", "")});
    kel::Relay relay(entities);
    EXPECT_EQ(relay_until(relay, 2), "done");
    EXPECT_EQ(relay.watched(), 2u);  // the running cat's channel, twice
    const std::size_t wakeups = relay.wakeups();
    std::ostringstream out;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(relay.relay_once(20ms, out), 0u);
    EXPECT_EQ(relay.wakeups(), wakeups);
    EXPECT_EQ(out.str(), "");
}

TEST_F(LauncherSsh, MultiByteTextCutByReadsArrivesWhole) {
    // 30000 bytes of a 3-byte character: 8192-byte reads cut characters.
    std::string expected;
    // 10000 copies of a 3-byte sequence; the remote pipeline prints them a line at a time and tr
    // removes the newlines, so the relay must join characters split across reads.
    for (int i = 0; i < 10000; ++i) expected += "\xE2\x82\xAC";
    EXPECT_EQ(run("yes \xE2\x82\xAC | head -n 10000 |", "tr -d '\\n'"), expected);
}

// The second worker's port has nothing listening, so the launch fails after cat has connected; the
// server log must then show that connection closed by the launcher.
TEST_F(LauncherSsh, FailedLaunchClosesTheEntitiesItStarted) {
    const Value bad = Map{{"hostname", "127.0.0.1"}, {"port", kel_test::free_port()}, {"command", "true"}, {"args", ""}};
    Failure f = failing([&] { kel::kel_launcher<kel::RemoteWorkEntity>(List{worker("cat", ""), bad}); });
    EXPECT_NE(f.error.find("connect to host failed"), std::string::npos) << f.error;
    EXPECT_TRUE(sshd->wait_for_log("Closing connection to 127.0.0.1", 30s)) << sshd->log();
}

// A connection that breaks leaves the wait list with an ERROR line naming the
// host; the other workers are still relayed.
TEST_F(LauncherSsh, BrokenConnectionIsDroppedAndTheOthersGoOn) {
    std::vector<std::string> logged;
    auto capture = std::make_shared<kel::logging::CallbackHandler>(
        [&](const kel::logging::LogRecord& r) { logged.push_back(r.msg); });
    kel::logging::getLogger().add_handler(capture);

    // The first worker prints the pid of its sshd session process, then waits.
    auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(
        List{worker("echo \"pid=$PPID;\";", "exec cat"), worker("cat", "")});
    kel::Relay relay(entities);
    std::ostringstream out;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Relaying until the ';' after the pid arrives makes sure the whole number is in before it is
    // parsed.
    while (out.str().find(';') == std::string::npos && std::chrono::steady_clock::now() < deadline)
        relay.relay_once(100ms, out);
    const std::string text = out.str();
    const auto at = text.find("pid=");
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t session = std::stoi(text.substr(at + 4));
    // Rejects 0 and 1 before kill, since kill on 0 signals the whole process group and pid 1 is
    // init.
    ASSERT_GT(session, 1);
    ::kill(session, SIGKILL);

    // Killing the session breaks only the first connection; its entries leave the wait list
    // without output.
    EXPECT_EQ(relay_until(relay, 2), "");
    EXPECT_EQ(relay.watched(), 2u);  // the second worker's channel
    kel::logging::getLogger().remove_handler(capture);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find("lost the connection to [127.0.0.1]:" + std::to_string(sshd->port())),
              std::string::npos)
        << logged.back();

    // Writing to the surviving cat through its channel and seeing it echoed shows the relay still
    // serves the other connection.
    ssh_channel_write(entities[1].channel(), "still here\n", 11);
    deadline = std::chrono::steady_clock::now() + 30s;
    std::ostringstream second;
    while (second.str().find("still here") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        relay.relay_once(100ms, second);
    EXPECT_NE(second.str().find("still here"), std::string::npos) << second.str();
}
