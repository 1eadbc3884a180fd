// The Channel Access binding against ca_ioc_sim. A process has one client
// context, which reads the server's address once, when it is made: every case
// of this program talks to the one server below, made by the first case that
// needs it, so the cases pass alone, in any order or all in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "kel/pvwatch/channel_access.hpp"
#include "kel_test/ca_ioc.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Value;
using kel::pvwatch::Monitor;
using kel::pvwatch::PvUpdate;

// The server of every case in this process (stopped at exit), each case
// using channels of its own and posting the values it starts from.
kel_test::CaIoc& shared_ioc() {
    static const std::unique_ptr<kel_test::CaIoc> ioc = [] {
        auto made = std::make_unique<kel_test::CaIoc>(std::vector<std::vector<std::string>>{
            {"sim:d", "double", "1.5"},
            {"sim:l", "long", "-7"},
            {"sim:s", "string", "hello there"},
            {"sim:a", "array", "1,2,3.5"},
            {"sim:slow", "double", "0"}});
        made->export_env();
        return made;
    }();
    return *ioc;
}

// Updates as the callbacks delivered them.
class Updates {
public:
    void operator()(const PvUpdate& u) {
        std::lock_guard lock(mutex_);
        seen_.push_back(u);
        changed_.notify_all();
    }
    // The update number i (from 0), waiting for it.
    std::optional<PvUpdate> at(std::size_t i) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return seen_.size() > i; })) return std::nullopt;
        return seen_[i];
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<PvUpdate> seen_;
};

TEST(ChannelAccess, UpdatesArriveAsValuesOfTheChannelsType) {
    kel_test::CaIoc& ioc = shared_ioc();
    struct Case {
        const char* name;
        Value first;
        const char* post;
        Value second;
        std::string char_value;
    };
    std::vector<Case> cases{{"sim:d", 1.5, "2.25", 2.25, "1.5"},
                            {"sim:l", -7, "12", 12, "-7"},
                            {"sim:s", "hello there", "bye", "bye", "hello there"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ioc.post(c.name, c.char_value);
        Updates updates;
        Monitor monitor(c.name, std::ref(updates));
        auto first = updates.at(0);
        ASSERT_TRUE(first) << ioc.log();
        EXPECT_EQ(first->pvname, c.name);
        EXPECT_EQ(first->value, c.first);
        EXPECT_EQ(first->char_value, c.char_value);
        ioc.post(c.name, c.post);
        auto second = updates.at(1);
        ASSERT_TRUE(second);
        EXPECT_EQ(second->value, c.second);
    }
    ioc.post("sim:a", "1,2,3.5");
    const int subscriptions = kel_test::occurrences(ioc.log(), "request EVENT_ADD sim:a type=20 count=0 ");
    Updates updates;
    Monitor monitor("sim:a", std::ref(updates));
    auto first = updates.at(0);
    ASSERT_TRUE(first) << ioc.log();
    ASSERT_TRUE(first->value.is_array());
    EXPECT_EQ(first->value.as_array().to_vector<double>(), (std::vector<double>{1, 2, 3.5}));
    EXPECT_EQ(first->value.as_array().dtype(), "<f8");
    // The subscription asks for the time-stamped type of the channel's own
    // type, and for the elements the value holds at each update (count 0).
    EXPECT_TRUE(ioc.wait_for("request EVENT_ADD sim:a type=20 count=0 ", subscriptions + 1));
}

TEST(ChannelAccess, CloseWaitsForARunningCallbackAndNoneRunsAfterIt) {
    kel_test::CaIoc& ioc = shared_ioc();
    const int clears = kel_test::occurrences(ioc.log(), "request CLEAR_CHANNEL sim:slow");
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, release = false, close_returned = false, close_returned_inside = false;
    std::atomic<int> calls{0};
    Monitor monitor("sim:slow", [&](const PvUpdate&) {
        std::unique_lock lock(mutex);
        ++calls;
        entered = true;
        cv.notify_all();
        // Held until released, or until a close that did not wait returns.
        cv.wait_for(lock, 2s, [&] { return release || close_returned; });
        close_returned_inside = close_returned;
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; })) << ioc.log();
    }
    std::thread closer([&] {
        monitor.close();
        std::lock_guard lock(mutex);
        close_returned = true;
        cv.notify_all();
    });
    closer.join();
    EXPECT_FALSE(close_returned_inside) << "close returned while the callback ran";
    EXPECT_TRUE(ioc.wait_for("request CLEAR_CHANNEL sim:slow", clears + 1));

    // An update after the close reaches a second monitor, never the closed one.
    Updates later;
    Monitor second("sim:slow", std::ref(later));
    ASSERT_TRUE(later.at(0));
    ioc.post("sim:slow", "5");
    auto update = later.at(1);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->value, Value(5.0));
    EXPECT_EQ(calls.load(), 1);
}

// The library is opened once per process: a process of its own (the test
// program started afresh for this case alone) shows the failure, whatever
// the other cases of this process opened before.
TEST(ChannelAccess, WithoutTheLibraryOpeningFailsClearly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("KEL_CA_LIBRARY", "/nonexistent/libca.so.4", 1);
            bool clear = false;
            try {
                Monitor monitor("sim:none", [](const PvUpdate&) {});
            } catch (const kel::pvwatch::ChannelAccessUnavailable& e) {
                clear = std::string(e.what()).find("'/nonexistent/libca.so.4' not available") != std::string::npos;
                std::fprintf(stderr, "%s\n", e.what());
            }
            try {
                kel::pvwatch::ensure_channel_access();
                clear = false;
            } catch (const kel::pvwatch::ChannelAccessUnavailable&) {
            }
            std::_Exit(clear ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "not available");
}

}  // namespace
