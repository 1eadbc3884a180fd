/*
 * Checks that a callback module loads only when it has all three callbacks: a complete module's
 * collect_stop marks the stop record, while an incomplete or missing module throws runtime_error.
 */
#include <gtest/gtest.h>

#include "kel/callback/start_collect_stop.hpp"

using kel::callback::load_start_collect_stop;

TEST(CallbackModule, AllThreeCallbacksOrNone) {
    auto found = load_start_collect_stop(std::string(TRACE_CALLBACKS_DIR) + "/start_collect_stop.so");
    ASSERT_TRUE(found.present());
    kel::Value stop = kel::Map{{"type", "detector_scan_stop"}};
    found.collect_stop(stop);
    EXPECT_EQ(stop.get("callback_checked"), kel::Value(true));

    // This module exports collect_start and collect_collect but lacks collect_stop.
    EXPECT_THROW(load_start_collect_stop(std::string(INCOMPLETE_CALLBACKS_DIR) + "/start_collect_stop.so"),
                 std::runtime_error);
    EXPECT_THROW(load_start_collect_stop("/nonexistent/start_collect_stop.so"), std::runtime_error);
}
