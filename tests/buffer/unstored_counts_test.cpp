// The count of records not stored against a real redis-server paused
// (SIGSTOP) while the count is read or written: the reply time-out leaves the
// outcome unknown, the server runs the command once it goes on, and the count
// must still be exact.
#include <gtest/gtest.h>

#include "kel/buffer/unstored_counts.hpp"
#include "kel/spool.hpp"
#include "kel_test/redis.hpp"

namespace {

using kel::buffer::UnstoredCounts;

TEST(UnstoredCounts, AWriteOrReadWhoseAnswerIsLostCountsEveryRecordOnce) {
    struct Case {
        const char* name;
        const char* held_before;  // the hash's count before, or nullptr for none
        int lost;                 // records lost before the paused attempt
        bool total_read_first;    // the count was read (a replay) before the pause
        int lost_meanwhile;       // records lost after the attempt failed
        const char* expected;
    };
    const Case cases[] = {
        {"the write's answer lost", nullptr, 2, true, 0, "2"},
        {"the write's answer lost, on a count held before", "5", 1, true, 0, "6"},
        {"the write's answer lost, and more lost meanwhile", "1", 2, true, 3, "6"},
        {"the read's answer lost", "5", 1, false, 0, "6"},
        {"the read's answer lost, and more lost meanwhile", nullptr, 1, false, 1, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::RedisServer redis;
        kel_test::RedisProbe probe(redis.port());
        kel::kel_spool_init("127.0.0.1", redis.port(), 0);
        const std::string key = "RUN5";
        if (c.held_before) probe.command({"HSET", "id_unstored", key, c.held_before});
        probe.command({"HSET", "id_unstored", "OTHER", "4"});

        UnstoredCounts counts;
        for (int i = 0; i < c.lost; ++i) counts.lost(key);
        if (c.total_read_first) {
            EXPECT_EQ(counts.of(key), std::stoi(c.held_before ? c.held_before : "0") + c.lost);
        } else {
            EXPECT_EQ(kel::kel_spool_unstored("OTHER"), 4);  // the client's connection is open
        }

        redis.pause();
        EXPECT_THROW(counts.flush(), kel::SpoolError) << "no answer within the time-out";
        EXPECT_TRUE(counts.pending()) << "kept for the next attempt";
        redis.resume();
        ASSERT_TRUE(probe.wait_for_sole_client()) << "the command sent before the pause has been run";
        for (int i = 0; i < c.lost_meanwhile; ++i) counts.lost(key);

        counts.flush();
        EXPECT_FALSE(counts.pending());
        EXPECT_EQ(probe.command({"HGET", "id_unstored", key}).text, c.expected);
        EXPECT_EQ(counts.of(key), std::stoi(c.expected));
        EXPECT_EQ(probe.command({"HGET", "id_unstored", "OTHER"}).text, "4") << "other scans' counts stay";
    }
}

// Records sent without an answer are told by the list's length once Redis
// answers again: by the next push's answer or by LLEN before the count is
// written. The list here is what the server holds.
TEST(UnstoredCounts, RecordsSentWithoutAnAnswerAreCountedOnlyWhenTheListLacksThem) {
    struct Case {
        const char* name;
        bool length_known;  // a push of the scan was answered before
        int unanswered;     // records sent without an answer
        int applied;        // of those, run by the server
        int lost;           // records certainly not stored meanwhile
        bool pushed_after;  // a later push is answered (else LLEN tells)
        const char* expected;
    };
    const Case cases[] = {
        {"told by the next push: all stored", true, 2, 2, 0, true, "0"},
        {"told by the next push: one of two stored, one lost", true, 2, 1, 1, true, "2"},
        {"told by the list's length", true, 3, 1, 0, false, "2"},
        {"told by the list's length: none stored", true, 1, 0, 2, false, "3"},
        {"the length before unknown: counted as missing", false, 2, 2, 0, false, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::RedisServer redis;
        kel_test::RedisProbe probe(redis.port());
        kel::kel_spool_init("127.0.0.1", redis.port(), 0);
        const std::string key = "RUN6";
        UnstoredCounts counts;
        if (c.length_known) counts.stored(key, kel::kel_spool_write_encoded(key, kel::Buffer::copy_of("a")));
        for (int i = 0; i < c.unanswered; ++i) counts.unanswered(key);
        for (int i = 0; i < c.applied; ++i) probe.command({"RPUSH", key, "late"});
        for (int i = 0; i < c.lost; ++i) counts.lost(key);
        if (c.pushed_after) counts.stored(key, kel::kel_spool_write_encoded(key, kel::Buffer::copy_of("z")));
        counts.flush();
        EXPECT_EQ(probe.command({"HGET", "id_unstored", key}).text, c.expected);
        EXPECT_EQ(counts.of(key), std::stoi(c.expected));
    }
}

}  // namespace
