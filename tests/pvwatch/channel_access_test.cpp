// The Channel Access binding against ca_ioc_sim (each case runs in a process
// of its own, so each makes its own client context).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "kel/pvwatch/channel_access.hpp"
#include "kel_test/ca_ioc.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Value;
using kel::pvwatch::Monitor;
using kel::pvwatch::PvUpdate;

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
    kel_test::CaIoc ioc({{"sim:d", "double", "1.5"},
                         {"sim:l", "long", "-7"},
                         {"sim:s", "string", "hello there"},
                         {"sim:a", "array", "1,2,3.5"}});
    ioc.export_env();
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
    Updates updates;
    Monitor monitor("sim:a", std::ref(updates));
    auto first = updates.at(0);
    ASSERT_TRUE(first) << ioc.log();
    ASSERT_TRUE(first->value.is_array());
    EXPECT_EQ(first->value.as_array().to_vector<double>(), (std::vector<double>{1, 2, 3.5}));
    EXPECT_EQ(first->value.as_array().dtype(), "<f8");
    // The subscription asks for the time-stamped type of the channel's own type.
    EXPECT_TRUE(ioc.wait_for("request EVENT_ADD sim:a type=20 count=3"));
}

TEST(ChannelAccess, CloseWaitsForARunningCallbackAndNoneRunsAfterIt) {
    kel_test::CaIoc ioc({{"sim:slow", "double", "0"}});
    ioc.export_env();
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
    EXPECT_TRUE(ioc.wait_for("request CLEAR_CHANNEL sim:slow"));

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

TEST(ChannelAccess, WithoutTheLibraryOpeningFailsClearly) {
    ::setenv("KEL_CA_LIBRARY", "/nonexistent/libca.so.4", 1);
    try {
        Monitor monitor("sim:none", [](const PvUpdate&) {});
        FAIL() << "opened without the library";
    } catch (const kel::pvwatch::ChannelAccessUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("'/nonexistent/libca.so.4' not available"), std::string::npos) << e.what();
    }
    EXPECT_THROW(kel::pvwatch::ensure_channel_access(), kel::pvwatch::ChannelAccessUnavailable);
}

}  // namespace
