// The run identifier in ~/.kel/runId.txt under a temporary HOME.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "kel/runcounter.hpp"
#include "kel_test/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

class RunId : public testing::Test {
protected:
    void SetUp() override {
        // HOME points to the temporary directory before the folder is made, so the ~/.kel path the
        // code uses lands there; the folder exists but runId.txt does not.
        setenv("HOME", home.str().c_str(), 1);
        fs::create_directories(home / ".kel");
    }
    fs::path file() const { return home / ".kel" / "runId.txt"; }
    kel_test::TempDir home;
};

}  // namespace

TEST_F(RunId, CountsUpTheFirstLine) {
    struct Case {
        const char* before;  // nullptr: no file
        const char* after;
    };
    // The rows show the rule. The leading text of the first line is kept, the number after it goes
    // up by one, and it is written with at least ten digits. A missing or unreadable number starts
    // at 1. For example, RUN9999999999 becomes RUN10000000000, and "RUN 12" drops its space to
    // give RUN0000000013.
    std::vector<Case> table = {
        {nullptr, "RUN0000000001"},
        {"RUN0000000001", "RUN0000000002"},
        {"RUN0000000041\nsecond line\nthird", "RUN0000000042"},
        {"RUN9999999999", "RUN10000000000"},
        {"RUN", "RUN0000000001"},
        {"RUNabc", "RUN0000000001"},
        {"RUN 12", "RUN0000000013"},
        {"  RUN0000000007 \n", "RUN0000000008"},
        {"XYZ0000000007", "XYZ0000000008"},
        {"RUN-5", "RUN-000000004"},
        {"QZ", "QZ0000000001"},
        {"", "0000000001"},
        {"0000000001", "0000000000002"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.before ? c.before : "(no file)");
        fs::remove(file());
        if (c.before) kel_test::write_file(file(), c.before);
        EXPECT_EQ(kel::getRunId(), c.after);
        // Afterwards the file holds only the new identifier, so later lines and surrounding spaces
        // are gone, and read_run_id returns it without counting again.
        EXPECT_EQ(kel_test::read_file(file()), c.after);
        EXPECT_EQ(kel::read_run_id(), c.after);
    }
    // The folder holds only runId.txt, so any file used while updating was removed.
    for (const auto& e : fs::directory_iterator(home / ".kel"))
        EXPECT_EQ(e.path().filename(), "runId.txt") << "no temporary file is left behind";
}

TEST_F(RunId, MissingFolderOrFileFailsAndLeavesNothingBehind) {
    fs::remove_all(home / ".kel");
    EXPECT_THROW(kel::getRunId(), std::system_error);
    EXPECT_FALSE(fs::exists(home / ".kel"));
    EXPECT_THROW(kel::read_run_id(), std::system_error);
    fs::create_directories(home / ".kel");
    EXPECT_THROW(kel::read_run_id(), std::system_error) << "reading never seeds the file";
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RunId, ConcurrentUpdatesCountOneAfterTheOther) {
    // Four processes make 25 calls each against one file; 100 distinct identifiers and a final
    // count of 100 show that no update was lost or repeated.
    constexpr int kProcesses = 4, kCalls = 25;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (int i = 0; i < kCalls; ++i) {
                std::string id = kel::getRunId() + "\n";
                // Each line is far below PIPE_BUF, so writes from different children to the shared
                // pipe do not interleave.
                if (write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) _exit(2);
            }
            // _exit ends the child without the exit handling it inherited from the parent; a short
            // write exits with 2 so the parent's status check fails.
            _exit(0);
        }
        children.push_back(pid);
    }
    // The parent must close its own write end, or read would never see end of file while it still
    // held the pipe open.
    close(fds[1]);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> ids;
    std::size_t count = 0;
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1, ++count)
        ids.insert(all.substr(at, nl - at));
    EXPECT_EQ(count, static_cast<std::size_t>(kProcesses * kCalls));
    EXPECT_EQ(ids.size(), count) << "every call got its own identifier";
    // The file started absent, so the 100th call writes RUN0000000100.
    EXPECT_EQ(kel_test::read_file(file()), "RUN0000000100");
}
