// What the launcher does without a network: the remote command line, the
// text of relayed bytes, the connection settings and their printed form.
#include <gtest/gtest.h>

#include "kel/launcher.hpp"

using kel::List;
using kel::Map;
using kel::Value;

// The command and the args are joined by exactly one blank and nothing else is touched: quotes,
// variables, redirections and separators reach the remote shell as written, and empty args still
// leave the blank, so "true" with "" gives "true ".
TEST(LauncherCommandLine, CommandBlankArgsAsWritten) {
    struct Case {
        Value command, args;
        std::string line;
    };
    const Case cases[] = {
        {"python3 -u", "node.py --name 'a b'", "python3 -u node.py --name 'a b'"},
        {"~/start.sh", "$HOME/conf.yaml > ~/log 2>&1", "~/start.sh $HOME/conf.yaml > ~/log 2>&1"},
        {"cd /opt/kel;", "./run && echo done", "cd /opt/kel; ./run && echo done"},
        {"true", "", "true "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(kel::remote_command_line(c.command, c.args), c.line);
    }
    // Each pair must throw CommandLineError: a null, empty or blank command (a space and a tab
    // count as blank), or args that are null, a number or a list instead of a string.
    for (const auto& [command, args] : std::vector<std::pair<Value, Value>>{
             {Value(), ""}, {"", ""}, {" \t", "x"}, {"ls", Value()}, {"ls", 3}, {"ls", List{"-l"}}}) {
        SCOPED_TRACE(kel::repr(command) + " " + kel::repr(args));
        EXPECT_THROW(kel::remote_command_line(command, args), kel::CommandLineError);
    }
}

// Chunks go one by one into a single Utf8Stream, which appends only whole valid sequences to out.
// Invalid bytes and the sequences the cases name as overlong, surrogate or above the range vanish
// whole. A sequence cut between chunks is completed by the next chunk. One broken by an ASCII byte
// loses its lead bytes, but the ASCII byte is still written.
TEST(LauncherText, ValidUtf8PassesInvalidBytesDropCutSequencesCarry) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string text;
        std::size_t carried;
    };
    const Case cases[] = {
        {"ascii", {"abc", "def"}, "abcdef", 0},
        {"2-byte cut", {"x\xC3", "\xA9y"}, "x\xC3\xA9y", 0},
        {"3-byte cut after 1", {"\xE2", "\x82\xAC"}, "\xE2\x82\xAC", 0},
        {"3-byte cut after 2", {"\xE2\x82", "\xAC!"}, "\xE2\x82\xAC!", 0},
        {"4-byte in single bytes", {"\xF0", "\x9D", "\x84", "\x9E"}, "\xF0\x9D\x84\x9E", 0},
        {"invalid byte", {"a\xFF" "b"}, "ab", 0},
        {"lone continuation", {"a\x80" "b"}, "ab", 0},
        {"overlong", {"\xC0\xAF" "a"}, "a", 0},
        {"surrogate", {"\xED\xA0\x80" "a"}, "a", 0},
        {"above U+10FFFF", {"\xF4\x90\x80\x80" "a"}, "a", 0},
        {"broken sequence keeps the byte that broke it", {"\xE2\x82" "A"}, "A", 0},
        {"cut sequence broken by the next chunk", {"\xE2\x82", "A"}, "A", 0},
        {"cut at the end", {"ok\xE2\x82"}, "ok", 2},
    };
    // A fresh stream for each case, so bytes carried at the end of one case never join the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel::Utf8Stream stream;
        std::string out;
        for (const std::string& chunk : c.chunks) stream.feed(chunk, out);
        EXPECT_EQ(out, c.text);
        // carried() counts lead bytes held back for a sequence not yet complete: "ok" followed by
        // two bytes of a three-byte sequence writes "ok" and keeps 2.
        EXPECT_EQ(stream.carried(), c.carried);
    }
}

// Every value under a secret-looking key must vanish from the text, whatever its case (PASSWORD),
// prefix or suffix (ssh_passphrase, api_token, clientSecret) or nesting (db_pwd inside extra).
// key_filename holds a path and is printed in full.
TEST(LauncherSettings, PrintedFormHidesEverySettingNamedAsASecret) {
    const Value params = Map{{"hostname", "h"},
                             {"passwd", "S3cr3t-1"},
                             {"PASSWORD", "S3cr3t-2"},
                             {"ssh_passphrase", "S3cr3t-3"},
                             {"api_token", "S3cr3t-4"},
                             {"clientSecret", "S3cr3t-5"},
                             {"private_key", "S3cr3t-6"},
                             {"pkey", "S3cr3t-7"},
                             {"extra", Map{{"db_pwd", "S3cr3t-8"}}},
                             {"key_filename", "/home/op/.ssh/id_ed25519"}};
    const std::string text = kel::params_text(params);
    EXPECT_EQ(text.find("S3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("'/home/op/.ssh/id_ed25519'"), std::string::npos) << text;
}

// The printed form reads like a Python dict: single-quoted keys and strings, True and None,
// numbers as given, keys in insertion order, and each masked value replaced by '***'.
TEST(LauncherSettings, PrintedFormHidesSecrets) {
    EXPECT_EQ(kel::params_text(Map{{"hostname", "127.0.0.1"}, {"port", 2222}}),
              "{'hostname': '127.0.0.1', 'port': 2222}");
    EXPECT_EQ(kel::params_text(Map{{"hostname", "h"},
                                   {"password", "s3cret"},
                                   {"passphrase", "pp"},
                                   {"timeout", 2.5},
                                   {"accept_new_host_key", true},
                                   {"username", Value()}}),
              "{'hostname': 'h', 'password': '***', 'passphrase': '***', 'timeout': 2.5, "
              "'accept_new_host_key': True, 'username': None}");
}

// connect_params keeps only allow-listed keys, so command, args and look_for_keys are dropped. The
// port stays the string "2222" until ConnectSettings::from parses it.
TEST(LauncherSettings, OnlyTheAllowListReachesConnect) {
    Value worker = Map{{"hostname", "h"}, {"port", "2222"}, {"command", "ls"}, {"args", "-l"}, {"look_for_keys", 1}};
    EXPECT_EQ(kel::connect_params(worker), Value(Map{{"hostname", "h"}, {"port", "2222"}}));

    kel::ConnectSettings s = kel::ConnectSettings::from(kel::connect_params(worker));
    EXPECT_EQ(s.port, 2222);
    // With no timeout or accept_new_host_key given, from fills in 10 and false.
    EXPECT_EQ(s.timeout, 10);
    EXPECT_FALSE(s.accept_new_host_key);

    // from refuses each of these with SettingsRefused: a key outside the allow list, a missing
    // hostname, a port with trailing text, a port of 0, a zero timeout, a non-boolean accept flag
    // and a non-string hostname.
    for (const Value& bad : {Value(Map{{"hostname", "h"}, {"look_for_keys", true}}), Value(Map{{"port", 22}}),
                             Value(Map{{"hostname", "h"}, {"port", "22x"}}), Value(Map{{"hostname", "h"}, {"port", 0}}),
                             Value(Map{{"hostname", "h"}, {"timeout", 0}}),
                             Value(Map{{"hostname", "h"}, {"accept_new_host_key", "yes"}}),
                             Value(Map{{"hostname", 7}})}) {
        SCOPED_TRACE(kel::repr(bad));
        EXPECT_THROW(kel::ConnectSettings::from(bad), kel::SettingsRefused);
    }
}

TEST(LauncherDispatch, MonitorBeforeDispatchFailsAndBadWorkersEndTheLaunch) {
    // monitor needs a prior dispatch; dispatching an empty worker list still creates
    // workerEntityArray and leaves it empty.
    kel::Dispatcher<kel::RemoteWorkEntity> d(List{});
    EXPECT_THROW(d.monitor(), std::logic_error);
    d.dispatch();
    ASSERT_TRUE(d.workerEntityArray);
    EXPECT_TRUE(d.workerEntityArray->empty());

    EXPECT_THROW(kel::kel_launcher<kel::RemoteWorkEntity>(List{"not a map"}), kel::TypeError);
    // A worker that cannot be run opens no connection: the command line is checked first.
    EXPECT_THROW(kel::kel_launcher<kel::RemoteWorkEntity>(List{Map{{"hostname", "127.0.0.1"}, {"port", 1}}}),
                 kel::CommandLineError);
    // Closing an entity that was never started throws logic_error.
    kel::RemoteWorkEntity never_started(Map{{"command", "ls"}});
    EXPECT_THROW(never_started.close(), std::logic_error);
}
