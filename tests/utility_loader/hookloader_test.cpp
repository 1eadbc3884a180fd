// The user-function loader on real .so plug-ins copied into temporary folders.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "kel/hookloader.hpp"
#include "kel/value.hpp"
#include "kel_test/tempdir.hpp"

namespace fs = std::filesystem;
using kel::Value;

namespace {

// Copies the test plug-in `plugin` into `folder` as `name`.
void place(const fs::path& folder, const std::string& plugin, const std::string& name) {
    // overwrite_existing lets a test put a plug-in at a name already in use.
    fs::create_directories(folder);
    fs::copy_file(fs::path(LOADER_PLUGIN_DIR) / (plugin + ".so"), folder / name, fs::copy_options::overwrite_existing);
}

// The tag a loaded `shared` stamps, or "" when the result is not that function.
std::string tag_of(const std::any* found) {
    if (!found) return "";
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a
    // different export yields "".
    auto* fn = std::any_cast<void (*)(Value&)>(found);
    if (!fn) return "";
    Value r;
    (*fn)(r);
    // The plug-in's function fills the by entry of r with its tag.
    return r.get("by").as_text();
}

// Runs `fn` and returns what it printed to standard output.
template <typename Fn> std::string printed(Fn&& fn) {
    // Only standard output is captured, and EXPECT checks inside fn still report normally.
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

class Loader : public testing::Test {
protected:
    // The loader log goes into this test's own folder. Its lines, one per plug-in load as the
    // tests below count them, show which files were read.
    void SetUp() override { setenv("KEL_LOADER_LOG", (tmp / "load.log").c_str(), 1); }
    std::string load_log() const {
        // No log file means no plug-in was loaded.
        return fs::exists(tmp / "load.log") ? kel_test::read_file(tmp / "load.log") : "";
    }
    kel_test::TempDir tmp;
};

}  // namespace

TEST_F(Loader, NullFolderGivesNothingAndPrintsNothing) {
    // With no folder the loader returns null without printing a not-found line.
    EXPECT_EQ(printed([] { EXPECT_EQ(kel::get_function_from_dirpath(std::nullopt, "shared"), nullptr); }), "");
}

TEST_F(Loader, NotFoundLineShowsTheExpandedFolder) {
    // HOME points at the temporary folder so ~ expands to a known path.
    setenv("HOME", tmp.str().c_str(), 1);
    struct Case {
        const char* name;
        std::string folder;
        std::string expanded;
    };
    place(tmp / "other", "loader_other", "other.so");
    std::vector<Case> table = {
        {"missing folder under ~", "~/nowhere", tmp.str() + "/nowhere"},
        {"folder without the name", (tmp / "other").string(), (tmp / "other").string()},
        {"a file, not a folder", (tmp / "other" / "other.so").string(), (tmp / "other" / "other.so").string()},
    };
    // The not-found line shows the folder after ~ expansion. A missing folder, a folder without
    // the name and a path to a file all produce that same line.
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        std::string out = printed([&] { EXPECT_EQ(kel::get_function_from_dirpath(c.folder, "missing"), nullptr); });
        EXPECT_EQ(out, "function missing not found in " + c.expanded + "\n");
    }
}

TEST_F(Loader, LaterFileInTheListingWinsEqualNames) {
    fs::path folder = tmp / "both";
    place(folder, "loader_good", "first.so");
    place(folder, "loader_other", "second.so");
    // readdir order is whatever the file system gives, so the expected winner is taken from the
    // listing rather than assumed to be alphabetical.
    std::string last;  // the later of the two in the folder's own listing order
    DIR* dir = opendir(folder.c_str());
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        if (n == "first.so") last = "loader_good";
        if (n == "second.so") last = "loader_other";
    }
    closedir(dir);
    // When two files export the same name, the one listed later wins.
    EXPECT_EQ(tag_of(kel::get_function_from_dirpath(folder.string(), "shared")), last);
}

TEST_F(Loader, FailingFileIsReportedAndRetriedWhileTheOthersLoadOnce) {
    fs::path folder = tmp / "mixed";
    place(folder, "loader_good", "good.so");
    place(folder, "loader_failing", "failing.so");
    const std::any* first = nullptr;
    std::string out = printed([&] { first = kel::get_function_from_dirpath(folder.string(), "shared"); });
    EXPECT_EQ(tag_of(first), "loader_good");
    // The failing plug-in's error is printed on every call, because a failed file is not kept and
    // is tried again.
    std::string line = "Error loading module " + (folder / "failing.so").string() +
                       ": top-level code of loader_failing failed\n";
    EXPECT_EQ(out, line);
    const std::any* second = nullptr;
    EXPECT_EQ(printed([&] { second = kel::get_function_from_dirpath(folder.string(), "shared"); }), line);
    // A file that loaded is cached, so the second call returns the same pointer.
    EXPECT_EQ(second, first) << "the cached unit serves the second call";
    std::string log = load_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;  // good once, failing twice
    EXPECT_NE(log.find("loader_good\n"), std::string::npos);
    // Modules are keyed by file name without .so, and only successful loads are kept.
    EXPECT_EQ(kel::_loaded_modules().count("good"), 1u);
    EXPECT_EQ(kel::_loaded_modules().count("failing"), 0u);
}

TEST_F(Loader, FilesThatCannotBeOpenedAreReportedWithTheLoadersError) {
    fs::path folder = tmp / "broken";
    place(folder, "loader_unresolved", "unresolved.so");
    fs::create_directories(folder / "folder.so");
    kel_test::write_file(folder / "text.so", "not a shared object");
    std::string out = printed([&] { EXPECT_EQ(kel::get_function_from_dirpath(folder.string(), "shared"), nullptr); });
    // The loader's own error text is passed on, and for the unresolved plug-in it names the
    // missing symbol. A folder and a text file with the .so ending are each reported, and the
    // search then ends with the not-found line.
    EXPECT_NE(out.find("Error loading module " + (folder / "unresolved.so").string() + ": "), std::string::npos);
    EXPECT_NE(out.find("kel_test_symbol_nobody_defines"), std::string::npos);
    EXPECT_NE(out.find("Error loading module " + (folder / "folder.so").string() + ": "), std::string::npos);
    EXPECT_NE(out.find("Error loading module " + (folder / "text.so").string() + ": "), std::string::npos);
    EXPECT_NE(out.find("function shared not found in " + folder.string() + "\n"), std::string::npos);
}

TEST_F(Loader, AThrowingStaticInitialiserEndsTheProcessNamingTheFile) {
    // Nothing can catch it inside dlopen; the line says which file and where
    // failing top-level code belongs.
    fs::path folder = tmp / "static";
    place(folder, "loader_static_throws", "static.so");
    // EXPECT_EXIT runs the call in a child process, which must die by SIGABRT after printing this
    // line. The parentheses are escaped because the text is a regular expression.
    EXPECT_EXIT(kel::get_function_from_dirpath(folder.string(), "shared"), testing::KilledBySignal(SIGABRT),
                "Error loading module " + (folder / "static.so").string() +
                    ": a static initialiser threw \\(static initialiser of loader_static_throws failed\\); "
                    "the process ends \\(top-level code that can fail belongs in KEL_MODULE_INIT\\)");
}

TEST_F(Loader, OneUnitPerModuleNameServesEveryFolder) {
    place(tmp / "a", "loader_good", "hooks.so");
    place(tmp / "b", "loader_other", "hooks.so");
    // The module key is the file name hooks, so once a/hooks.so is loaded the same unit answers
    // for folder b, and b's file is never opened.
    EXPECT_EQ(tag_of(kel::get_function_from_dirpath((tmp / "a").string(), "shared")), "loader_good");
    EXPECT_EQ(tag_of(kel::get_function_from_dirpath((tmp / "b").string(), "shared")), "loader_good");
    EXPECT_EQ(load_log(), "loader_good\n") << "folder b's file is never read";
    EXPECT_EQ(kel::_loaded_modules().at("hooks").path, (tmp / "a" / "hooks.so").string());
}

TEST_F(Loader, ReturnsAnyExportedObjectUnchanged) {
    place(tmp / "f", "loader_good", "values.so");
    const std::any* answer = kel::get_function_from_dirpath((tmp / "f").string(), "answer");
    ASSERT_NE(answer, nullptr);
    // Exports need not be functions: the stored std::any is returned as it is.
    EXPECT_EQ(std::any_cast<int>(*answer), 42);
    // The extra arguments do not change what comes back.
    const std::any* greeting = kel::get_function_from_dirpath((tmp / "f").string(), "greeting", 1, "ignored");
    ASSERT_NE(greeting, nullptr);
    EXPECT_EQ(std::any_cast<std::string>(*greeting), "hello from loader_good");
    // names holds the module's exports in declaration order, with shared first.
    EXPECT_EQ(kel::_loaded_modules().at("values").names.front().first, "shared") << "declaration order";
}

TEST_F(Loader, LoadsOnlyVisibleSoFilesDirectlyInTheFolder) {
    fs::path folder = tmp / "only";
    place(folder, "loader_good", ".hidden.so");
    place(folder / "sub", "loader_good", "nested.so");
    place(folder, "loader_good", "upper.SO");
    place(folder, "loader_good", "plain.txt");
    // A hidden name, a file in a subfolder, an upper-case .SO and a .txt are all skipped, and the
    // empty log shows none was opened.
    std::string out = printed([&] { EXPECT_EQ(kel::get_function_from_dirpath(folder.string(), "shared"), nullptr); });
    EXPECT_EQ(out, "function shared not found in " + folder.string() + "\n");
    EXPECT_EQ(load_log(), "");
}

TEST_F(Loader, EmptyFolderTextSearchesTheWorkingDirectory) {
    place(tmp / "cwd", "loader_good", "here.so");
    place(tmp / "cwd", "loader_failing", "bad.so");
    fs::path before = fs::current_path();
    fs::current_path(tmp / "cwd");
    const std::any* found = nullptr;
    // An empty folder text means the working directory, and file names are then printed without a
    // folder part.
    std::string out = printed([&] { found = kel::get_function_from_dirpath(std::string(), "shared"); });
    // The old working directory is restored before the checks run.
    fs::current_path(before);
    EXPECT_EQ(tag_of(found), "loader_good");
    EXPECT_EQ(out, "Error loading module bad.so: top-level code of loader_failing failed\n");
}

TEST(ExpandUser, TildeForms) {
    setenv("HOME", "/home/tester", 1);
    // ~ alone and ~/ use HOME, and ~name looks the account up. An unknown account leaves the text
    // unchanged, and a ~ that is not at the start is never expanded.
    EXPECT_EQ(kel::expand_user("~"), "/home/tester");
    EXPECT_EQ(kel::expand_user("~/hooks"), "/home/tester/hooks");
    EXPECT_EQ(kel::expand_user("~root/x"), "/root/x");
    EXPECT_EQ(kel::expand_user("~no_such_account_zz/x"), "~no_such_account_zz/x");
    EXPECT_EQ(kel::expand_user("/a/~/b"), "/a/~/b");
}
