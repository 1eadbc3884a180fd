/*
 * Checks the log setup helpers: the level constants, MyFilter's threshold, and what set_log and
 * set_log_only let through to standard error. Each output test wraps itself in a StderrCapture,
 * logs through the root logger and named loggers, reads the captured text once and counts message
 * markers in it. The tests rely on each setup call replacing whatever the call before it
 * configured.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "kel/logsetup.hpp"
#include "kel_test/tempdir.hpp"

namespace logging = kel::logging;

namespace {

// Sends standard error to a file while it lives.
class StderrCapture {
public:
    // Flushing first keeps earlier buffered output on the real stderr. After dup2, descriptor 2
    // holds the file open by itself, so closing the FILE leaves the redirect in place.
    StderrCapture() : path_(dir_ / "stderr.txt") {
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() { restore(); }
    // Restoring before reading flushes every pending byte into the file. The destructor then finds
    // saved_ at -1 and does nothing.
    std::string text() {
        restore();
        return kel_test::read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    kel_test::TempDir dir_;
    std::filesystem::path path_;
    int saved_ = -1;
};

// Matches may overlap, since each search resumes one past the last hit: "aaa" holds "aa" twice.
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// MyFilter reads only the level here; the name "x" and the message "m" take no part.
logging::LogRecord record_at(int level) { return logging::LogRecord{"x", level, logging::level_name(level), "m", {}}; }

}  // namespace

TEST(LogSetup, LevelAliasesAreTheFacilitysLevels) {
    EXPECT_EQ(kel::LOG_CRITICAL, 50);
    EXPECT_EQ(kel::LOG_ERROR, 40);
    EXPECT_EQ(kel::LOG_WARNING, 30);
    EXPECT_EQ(kel::LOG_INFO, 20);
    EXPECT_EQ(kel::LOG_DEBUG, 10);
}

// A record passes when its level is at or below the filter's, so 25 keeps 25 and drops 30, and 10
// drops 11.
TEST(LogSetup, MyFilterKeepsRecordsAtOrBelowItsLevel) {
    const struct {
        int filter_level, record_level;
        bool kept;
    } cases[] = {
        {30, 10, true}, {30, 20, true}, {30, 30, true}, {30, 40, false}, {30, 50, false},
        {25, 25, true}, {25, 30, false}, {10, 10, true}, {10, 11, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.filter_level) + " / " + std::to_string(c.record_level));
        EXPECT_EQ(kel::MyFilter(c.filter_level).filter(record_at(c.record_level)), c.kept);
    }
}

// After set_log_only(INFO) the root logger passes INFO only. The named logger is not held to that
// exact level: its warning and error appear, and only its debug is lost.
TEST(LogSetup, SetLogOnlyWritesRootRecordsOfExactlyItsLevel) {
    StderrCapture cap;
    kel::set_log_only(kel::LOG_INFO);
    logging::Logger& root = logging::getLogger();
    logging::Logger& named = logging::getLogger("kel.node.sample");
    root.debug("root-debug");
    root.info("root-info");
    root.warning("root-warning");
    named.debug("named-debug");
    named.warning("named-warning");
    named.error("named-error");
    std::string out = cap.text();
    EXPECT_EQ(count(out, "root-info"), 1);
    EXPECT_EQ(count(out, "root-debug"), 0);
    EXPECT_EQ(count(out, "root-warning"), 0);
    EXPECT_EQ(count(out, "named-debug"), 0);
    EXPECT_EQ(count(out, "named-warning"), 1);
    EXPECT_EQ(count(out, "named-error"), 1);
}

TEST(LogSetup, SetLogOnlyWithALevelBetweenTheStandardOnes) {
    StderrCapture cap;
    kel::set_log_only(25);
    logging::Logger& root = logging::getLogger();
    for (int level : {20, 24, 25, 26, 30, 50}) root.log(level, "at-" + std::to_string(level) + ";");
    std::string out = cap.text();
    EXPECT_EQ(count(out, "at-"), 1);
    EXPECT_EQ(count(out, "at-25;"), 1);
}

// Each call replaces the previous setup. A level set on kel.before before the reset no longer
// hides its info, set_log removes the filter that set_log_only added, and two set_log_only calls
// leave only the second filter and one root handler.
TEST(LogSetup, TheLastCallDecides) {
    StderrCapture cap;
    logging::Logger& root = logging::getLogger();
    logging::getLogger("kel.before").set_level(logging::CRITICAL);  // gone after the reset
    kel::set_log(kel::LOG_ERROR);
    kel::set_log(kel::LOG_DEBUG);
    root.debug("debug-once");
    logging::getLogger("kel.before").info("before-info");
    kel::set_log_only(kel::LOG_INFO);
    kel::set_log(kel::LOG_INFO);  // no filter left
    root.warning("warning-after-set-log");
    kel::set_log_only(kel::LOG_INFO);
    kel::set_log_only(kel::LOG_ERROR);  // only the second filter
    root.error("error-after-two-filters");
    root.info("info-after-two-filters");
    std::string out = cap.text();
    EXPECT_EQ(count(out, "debug-once"), 1);
    EXPECT_EQ(count(out, "before-info"), 1);
    EXPECT_EQ(count(out, "warning-after-set-log"), 1);
    EXPECT_EQ(count(out, "error-after-two-filters"), 1);
    EXPECT_EQ(count(out, "info-after-two-filters"), 0);
    EXPECT_EQ(root.handlers().size(), 1u);
}
