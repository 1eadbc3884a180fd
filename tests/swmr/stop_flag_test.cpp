/*
 * Checks ThreadStopFlag across two threads: unset at first, wait() returns after another thread
 * sets it, wait_for(0ns) follows the state, and clear() unsets it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kel/swmr/stop_flag.hpp"

using namespace std::chrono_literals;

TEST(ThreadStopFlag, SetWakesAWaiterAndClearRearms) {
    kel::swmr::ThreadStopFlag flag;
    EXPECT_FALSE(flag.is_set());
    EXPECT_FALSE(flag.wait_for(0ns));
    std::thread setter([&] { flag.set(); });
    flag.wait();  // returns only once set
    setter.join();
    EXPECT_TRUE(flag.is_set());
    EXPECT_TRUE(flag.wait_for(0ns));
    flag.clear();
    EXPECT_FALSE(flag.is_set());
}
