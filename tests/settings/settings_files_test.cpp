// The configuration file: reads by key path, writes that keep comments and
// aliases, folder making, merging into any YAML file, and writes that never
// leave a truncated file.
#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "settings_support.hpp"

using namespace kel;
using namespace settings_test;

namespace {
std::string fixture(const std::string& name) { return source_file("tests/settings/data/" + name); }

// In a child process: a set whose new text exceeds the file-size limit must
// fail with an error (exit 0).
[[noreturn]] void set_with_file_size_limit() {
    // SIGXFSZ would otherwise kill the child when the limit is passed. Ignored, the over-limit
    // write fails with an error that conf_set must report as a SettingsError.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits of 8 bytes are far below the 4096-character value, so writing the new
    // text must fail part-way.
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool failed = false;
    try {
        conf_set({"gui", "comment"}, std::string(4096, 'x'));
    } catch (const SettingsError&) {
        failed = true;
    }
    std::_Exit(failed ? 0 : 1);  // no static destructors: they belong to the parent
}

// Returns the what() text of any std::exception thrown by f, or "no error" if none is thrown.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}
}  // namespace

TEST(ConfFile, PathIsUnderTheHomeDirectory) {
    // The configuration file is .kel/kel_settings.yaml under the test's home directory.
    EXPECT_EQ(conf_path_default(), test_home().path().string() + "/.kel/kel_settings.yaml");
}

TEST(ConfFile, MissingFileReadsAsAnEmptyMapAndCreatesNothing) {
    // With no file, a key reads as null, and both the empty path and the whole load give an empty
    // map. Reading must not create the .kel folder.
    no_config();
    EXPECT_TRUE(conf_get({"gui", "ip"}).is_null());
    EXPECT_EQ(conf_get({}), Value(Map{}));
    EXPECT_EQ(conf_load(), Value(Map{}));
    EXPECT_FALSE(std::filesystem::exists(test_home().path() / ".kel"));
}

TEST(ConfFile, EmptyFileIsAnAbsentDocument) {
    // An empty file loads as null, not as an empty map. Any key path into it is an error naming
    // the file and the key path, and a set is refused without writing anything.
    write_config("");
    EXPECT_TRUE(conf_load().is_null());
    auto msg = error_of([] { conf_get({"gui", "ip"}); });
    EXPECT_NE(msg.find(config_path().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("gui.ip"), std::string::npos) << msg;
    EXPECT_THROW(conf_set({"gui", "port"}, 5), SettingsError);
    EXPECT_EQ(read_config(), "");
}

TEST(ConfFile, ReadsEveryCallAfresh) {
    write_config("gui:\n  ip: 10.0.0.1\n  port:\n");
    EXPECT_EQ(conf_get({"gui", "ip"}), Value("10.0.0.1"));
    EXPECT_TRUE(conf_get({"gui", "port"}).is_null());  // null reads like missing
    // The file is rewritten behind the API's back. The next get sees the new value, which shows
    // that nothing is cached between calls.
    kel_test::write_file(config_path(), "gui:\n  ip: 10.0.0.2\n");
    EXPECT_EQ(conf_get({"gui", "ip"}), Value("10.0.0.2"));
    EXPECT_EQ(conf_load(), Value(Map{{"gui", Map{{"ip", "10.0.0.2"}}}}));
}

TEST(ConfFile, BadFilesNameTheFile) {
    // A parse error must name the file and give a line.
    write_config("gui: [1, 2\n");
    auto msg = error_of([] { conf_get({"gui"}); });
    EXPECT_NE(msg.find(config_path().string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("line"), std::string::npos) << msg;
    no_config();
    // A folder standing where the file should be makes both get and set fail. The final no_config
    // removes it for later tests.
    std::filesystem::create_directories(config_path());
    EXPECT_THROW(conf_get({"gui"}), SettingsError);
    EXPECT_THROW(conf_set({"gui"}, 1), SettingsError);
    no_config();
}

TEST(ConfFile, SetRewritesInTheDefaultLayoutKeepingCommentsAndAliases) {
    write_config(fixture("beamline_kept.yaml"));
    conf_set({"gui", "port"}, 5011);
    conf_set({"detector", "ip"}, "10.0.0.99");  // the anchored host, through an alias
    std::string expected = fixture("beamline_default.yaml");
    expected.replace(expected.find("port: 5010"), 10, "port: 5011");
    expected.replace(expected.find("&daq_host 10.0.0.15"), 19, "&daq_host 10.0.0.99");
    EXPECT_EQ(read_config(), expected);
    // gui.ip aliases the host that was changed, so it reads the new address.
    EXPECT_EQ(conf_get({"gui", "ip"}), Value("10.0.0.99"));
}

TEST(ConfFile, SetWithoutFileOrFolderMakesBoth) {
    no_config();
    conf_set({"gui", "port"}, 5010);
    EXPECT_EQ(read_config(), "gui:\n  port: 5010\n");
    // The second set appends a new section after gui. The string "6378" is quoted so that it reads
    // back as text.
    conf_set({"buffer", "spoolNode", "port"}, "6378");
    EXPECT_EQ(read_config(), "gui:\n  port: 5010\nbuffer:\n  spoolNode:\n    port: '6378'\n");
}

TEST(ConfFile, FailedSetsLeaveTheFileAsItWas) {
    const std::string text = "# settings\nfunction: /hooks   # hook folder\ngui:\n  port: 5010\n";
    struct Row {
        KeyPath path;
        Value value;
    } rows[] = {{{}, 1}, {{"function", "x"}, 1}, {{"gui", "port"}, "abc"}, {{"gui", "port"}, nullptr}};
    for (const auto& r : rows) {
        write_config(text);
        auto msg = error_of([&] { conf_set(r.path, r.value); });
        // Each error names the file, and the file, comment lines included, stays byte for byte as
        // it was.
        EXPECT_NE(msg.find(config_path().string()), std::string::npos) << msg;
        EXPECT_EQ(read_config(), text) << msg;
    }
}

TEST(ConfFile, AnInterruptedWriteLeavesTheOldFile) {
    // The file-size limit makes the write of the new text fail part-way.
    const std::string old_text = "gui:\n  port: 5010\n";
    write_config(old_text);
    // EXPECT_EXIT runs the set in a child process; exit code 0 means it threw SettingsError. The
    // parent then checks that the old text survived and that no other file was left in the folder.
    EXPECT_EXIT(set_with_file_size_limit(),         ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_config(), old_text);
    for (const auto& entry : std::filesystem::directory_iterator(config_path().parent_path()))
        EXPECT_EQ(entry.path().filename(), "kel_settings.yaml") << "left behind: " << entry.path();
}

TEST(ConfFile, WritesKeepTheFileMode) {
    write_config("a: 1\n");
    // After a set, the file must keep mode 0640.
    std::filesystem::permissions(config_path(), std::filesystem::perms(0640));
    conf_set({"a"}, 2);
    EXPECT_EQ(std::filesystem::status(config_path()).permissions(), std::filesystem::perms(0640));
}

TEST(CreatFile, MakesOnlyMissingFolders) {
    kel_test::TempDir dir;
    // creat_file only makes the missing parent folders and never creates the file itself.
    creat_file((dir / "x.yaml").string());  // folder exists: nothing happens
    creat_file((dir / "a/b/c/x.yaml").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b/c/x.yaml"));
    // A bare name with no folder part is refused, as is a path whose parent is a regular file.
    EXPECT_THROW(creat_file("x.yaml"), SettingsError);  // no folder part
    kel_test::write_file(dir / "file", "");
    EXPECT_THROW(creat_file((dir / "file/sub/x.yaml").string()), SettingsError);
}

TEST(KelSettingsSet, EmptyPathIsRefused) {
    auto msg = error_of([] { kel_settings_set("", Map{{"a", 1}}); });
    // An empty path is refused before any file access, with exactly this message.
    EXPECT_EQ(msg, "文件路径不能为空");
}

TEST(KelSettingsSet, NewFileInNewFoldersHoldsTheMap) {
    kel_test::TempDir dir;
    auto path = dir / "x/y/settings.yaml";
    // Writing into a missing file in missing folders gives the map in order. Lists are indented
    // under their key, and the text "7" is quoted.
    kel_settings_set(path.string(), Map{{"gui", Map{{"ip", "1.2.3.4"}, {"port", 5010}}},
                                        {"files", List{Map{{"docname", "eiger"}, {"shape", List{1, 2}}}, "7"}}});
    EXPECT_EQ(kel_test::read_file(path),
              "gui:\n  ip: 1.2.3.4\n  port: 5010\nfiles:\n  - docname: eiger\n    shape:\n      - 1\n      - 2\n  - '7'\n");
}

TEST(KelSettingsSet, MergesIntoTheTopLevelKeepingCommentsQuotesAndAliases) {
    kel_test::TempDir dir;
    auto path = dir / "settings.yaml";
    const auto text = fixture("beamline_kept.yaml");
    kel_test::write_file(path, text);
    kel_settings_set(path.string(), Map{{"gui", Map{{"port", 6000}}}, {"recast3d", Map{{"row", 3}}}});
    std::string expected = text;
    // 34 and 13 are the lengths of the replaced texts. The given top-level gui replaces the old
    // gui value whole, so ip goes. The new recast3d section goes before the closing comment, and
    // the rest keeps its quotes, comments and aliases.
    expected.replace(expected.find("gui:\n  ip: *daq_host\n  port: 5010\n"), 34, "gui:\n  port: 6000\n");
    expected.replace(expected.find("# end of file"), 13, "recast3d:\n  row: 3\n# end of file");
    EXPECT_EQ(kel_test::read_file(path), expected);
}

TEST(KelSettingsSet, EmptyListAndFolderTargets) {
    kel_test::TempDir dir;
    auto empty = dir / "empty.yaml";
    kel_test::write_file(empty, "");
    // An empty file becomes a map holding the given keys.
    kel_settings_set(empty.string(), Map{{"a", "x y"}});
    EXPECT_EQ(kel_test::read_file(empty), "a: x y\n");

    auto list = dir / "list.yaml";
    kel_test::write_file(list, "# a list\n- 1\n- 'two'\n");
    kel_settings_set(list.string(), Map{{"a", 1}});
    // A file whose top level is a list does not receive the key a. The expected text keeps the
    // comment and both items, with the items indented by two spaces.
    EXPECT_EQ(kel_test::read_file(list), "# a list\n  - 1\n  - 'two'\n");

    // A folder as the target path is refused.
    EXPECT_THROW(kel_settings_set(dir.str(), Map{{"a", 1}}), SettingsError);
}
