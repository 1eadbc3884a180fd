// The store's client against servers that are down, restarted or replaced.
#include <gtest/gtest.h>

#include "kel/spool.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/redis.hpp"

namespace {

using kel::Map;
using kel::Value;

Value collect(int n) { return Map{{"type", "detector_scan_collect"}, {"scan_id", "RUN1"}, {"n", n}}; }

TEST(SpoolConnection, ADownServerFailsTheFirstOperationNotTheSetUp) {
    const int port = kel_test::free_port();  // nothing listens there
    ASSERT_NO_THROW(kel::kel_spool_init("127.0.0.1", port, 0));
    try {
        kel::kel_spool_write("RUN1", collect(0));
        FAIL() << "no error";
    } catch (const kel::SpoolError& e) {
        EXPECT_EQ(e.server, "127.0.0.1:" + std::to_string(port) + "/0");
        EXPECT_EQ(e.command, "RPUSH");
        EXPECT_EQ(e.key, "RUN1");
        EXPECT_NE(e.reason.find("cannot connect"), std::string::npos) << e.what();
    }
    EXPECT_THROW(kel::kel_spool_keys(), kel::SpoolError);
}

TEST(SpoolConnection, InitMovesEveryLaterOperationToTheNewServer) {
    kel_test::RedisServer first, second;
    kel::kel_spool_init("127.0.0.1", first.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));
    auto before = kel::kel_spool_context();
    kel::kel_spool_init("127.0.0.1", second.port(), 0);
    EXPECT_NE(kel::kel_spool_context(), before);
    kel::kel_spool_write("RUN1", collect(1));
    kel::kel_spool_context()->command({"RPUSH", kel::kSpoolIdList, "RUN1"});
    EXPECT_EQ(kel_test::RedisProbe(first.port()).length("RUN1"), 1);
    EXPECT_EQ(kel_test::RedisProbe(first.port()).length("id_list"), 0);
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), kel::List{collect(1)});
    EXPECT_EQ(kel_test::RedisProbe(second.port()).length("id_list"), 1);
}

TEST(SpoolConnection, ARestartedServerGetsEachLaterRecordOnce) {
    kel_test::RedisServer redis;
    kel::kel_spool_init("127.0.0.1", redis.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));  // the connection is open now
    redis.restart();                            // and its server gone; the new one is empty
    kel::kel_spool_write("RUN1", collect(1));
    kel::kel_spool_write("RUN1", collect(2));
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), (kel::List{collect(1), collect(2)}));
}

TEST(SpoolConnection, AStoppedServerFailsEachOperationUntilItIsBack) {
    kel_test::RedisServer redis;
    kel::kel_spool_init("127.0.0.1", redis.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));
    redis.stop();
    EXPECT_THROW(kel::kel_spool_write("RUN1", collect(1)), kel::SpoolError);
    EXPECT_THROW(kel::kel_spool_write("RUN1", collect(2)), kel::SpoolError);
    redis.restart();
    kel::kel_spool_write("RUN1", collect(3));
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), kel::List{collect(3)});
}

}  // namespace
