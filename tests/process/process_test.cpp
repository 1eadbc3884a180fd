// The child-process base, the shared event, end watches and the signal
// stop, across real forks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "kel/process/child_process.hpp"
#include "kel/process/end_watch.hpp"
#include "kel/process/shared_event.hpp"
#include "kel/process/signal_stop.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::process::ChildProcess;
using kel::process::SharedEvents;

namespace {

// A child process whose body is a function; `takes_stop_signals`: the body
// takes SIGTERM and SIGINT itself.
class Body final : public ChildProcess {
public:
    explicit Body(std::function<void()> body, bool takes_stop_signals = false) : body_(std::move(body)) {
        if (takes_stop_signals) take_stop_signals_in_run();
    }
    void run() override { body_(); }

private:
    std::function<void()> body_;
};

const pid_t test_process = ::getpid();
std::string marker_path;

// An exit handler of the test process; a child must never run it.
void mark_exit() {
    if (::getpid() != test_process && !marker_path.empty()) kel_test::write_file(marker_path, "child ran it");
}

}  // namespace

// The flags of one mapping are seen by children forked after it was made,
// both ways, and each reader's flag is its own.
TEST(SharedEvent, FlagsCrossTheForkEachOnItsOwn) {
    SharedEvents events(4);
    auto mine = events.acquire();
    auto other = events.acquire();
    auto reply = events.acquire();
    EXPECT_EQ(events.taken(), 3u);
    Body child([&] {
        // Waits for the parent's set, then answers on another flag.
        if (!mine->wait_for(30s) || other->is_set()) throw std::runtime_error("wrong flag state in the child");
        reply->set();
    });
    child.start();
    mine->set();
    EXPECT_TRUE(reply->wait_for(30s)) << "the child's set reaches the parent";
    ASSERT_TRUE(child.join(30s));
    EXPECT_EQ(child.exitcode(), 0);
    EXPECT_FALSE(other->is_set());
    mine->clear();
    EXPECT_FALSE(mine->is_set());
    EXPECT_FALSE(mine->wait_for(1ms));
}

TEST(SharedEvent, SlotsAreTakenUntilTheirFlagGoes) {
    SharedEvents events(2);
    auto a = events.acquire();
    a->set();
    {
        auto b = events.acquire();
        EXPECT_THROW(events.acquire(), std::runtime_error);
        EXPECT_EQ(b->slot(), 1u);
    }
    auto c = events.acquire();
    EXPECT_EQ(c->slot(), 1u);
    EXPECT_TRUE(a->is_set()) << "taking another slot leaves a running reader's flag alone";
    a.reset();
    auto d = events.acquire();
    EXPECT_EQ(d->slot(), 0u);
    EXPECT_FALSE(d->is_set()) << "a slot is handed out clear";
}

// The child's status, reaping, a bounded join, and an end that runs none of
// the parent's exit handlers and writes nothing the parent had buffered.
TEST(ChildProcessBase, StatusReapingAndAnEndOfItsOwn) {
    kel_test::TempDir dir;
    marker_path = (dir / "marker").string();
    std::atexit(mark_exit);
    const std::string log_path = (dir / "log").string();
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    ASSERT_NE(log, nullptr);
    std::fputs("written once\n", log);  // still in the stream's buffer

    SharedEvents events(1);
    auto go = events.acquire();
    Body waits([&] {
        if (!go->wait_for(30s)) throw std::runtime_error("no go");
    });
    waits.start();
    EXPECT_THROW(waits.start(), std::logic_error);
    EXPECT_TRUE(waits.is_alive());
    EXPECT_FALSE(waits.join(20ms));
    go->set();
    ASSERT_TRUE(waits.join(30s));
    EXPECT_FALSE(waits.is_alive());
    EXPECT_EQ(waits.exitcode(), 0);

    Body throws([] { throw std::runtime_error("the body failed"); });
    throws.start();
    ASSERT_TRUE(throws.join(30s));
    EXPECT_EQ(throws.exitcode(), 1);

    std::fclose(log);
    EXPECT_EQ(kel_test::read_file(log_path), "written once\n");
    EXPECT_FALSE(std::filesystem::exists(marker_path)) << kel_test::read_file(marker_path);
    marker_path.clear();
}

// A sibling process (not the parent) sees an earlier child's end through the
// watch it inherited; a watch of nothing counts as ended.
TEST(EndWatch, ASiblingSeesTheEndOfAnEarlierChild) {
    SharedEvents events(2);
    auto go = events.acquire(), seen = events.acquire();
    Body first([&] {
        if (!go->wait_for(30s)) throw std::runtime_error("no go");
    });
    first.start();
    kel::process::EndWatch first_end(first.pid());
    Body second([&] {
        if (first_end.wait_for(0ms)) throw std::runtime_error("the first child ended before its go");
        go->set();
        if (!first_end.wait_for(30s)) throw std::runtime_error("the first child's end was not seen");
        seen->set();
    });
    second.start();
    ASSERT_TRUE(second.join(60s));
    EXPECT_EQ(second.exitcode(), 0);
    EXPECT_TRUE(seen->is_set());
    ASSERT_TRUE(first.join(30s));
    EXPECT_TRUE(kel::process::EndWatch().wait_for(0ms));
}

// SIGTERM or SIGINT to a process with a signal stop sets its flag instead of
// ending it; once the stop is gone a further one stays blocked, so the
// process still ends in order (status 0).
class SignalStopCase : public ::testing::TestWithParam<int> {};

TEST_P(SignalStopCase, TheSignalSetsTheFlagAndTheProcessEndsInOrder) {
    const int sig = GetParam();
    SharedEvents events(4);
    auto stop = events.acquire(), watching = events.acquire(), unwatched = events.acquire(), go = events.acquire();
    Body child([&] {
        {
            const kel::process::SignalStop on_signals(stop);
            watching->set();
            if (!stop->wait_for(30s)) throw std::runtime_error("the signal did not set the flag");
        }
        unwatched->set();
        if (!go->wait_for(30s)) throw std::runtime_error("no go");
    });
    child.start();
    ASSERT_TRUE(watching->wait_for(30s));
    ::kill(child.pid(), sig);
    ASSERT_TRUE(unwatched->wait_for(30s)) << "the child did not see its flag set";
    ::kill(child.pid(), sig);
    go->set();
    ASSERT_TRUE(child.join(30s));
    EXPECT_EQ(child.exitcode(), 0);
    EXPECT_TRUE(stop->is_set());
}

INSTANTIATE_TEST_SUITE_P(Process, SignalStopCase, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "sigterm" : "sigint"); });

// A child whose run() takes the stop signals itself, signalled at once after
// its start (its parent ends as it starts it): the signal waits for the
// child's own stop and never ends it before it ran; the parent's signal
// mask is as before the start.
TEST(ChildProcessStart, ASignalAsTheChildStartsWaitsForItsOwnStop) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        SharedEvents events(1);
        auto stop = events.acquire();
        Body child(
            [&] {
                const kel::process::SignalStop on_signals(stop);
                if (!stop->wait_for(30s)) throw std::runtime_error("the signal did not set the flag");
            },
            true);
        child.start();
        ::kill(child.pid(), run % 2 == 0 ? SIGTERM : SIGINT);
        ASSERT_TRUE(child.join(30s));
        EXPECT_EQ(child.exitcode(), 0) << "the signal ended the child before its run";
        EXPECT_TRUE(stop->is_set());
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}
