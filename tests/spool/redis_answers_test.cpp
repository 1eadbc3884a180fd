// Every shape of answer the client reads comes back as the server sent it,
// however its parts fall into the memory an answer is built in, and stays
// readable for as long as a part of it is held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kel/spool/redis_client.hpp"
#include "kel/spool/spool_error.hpp"
#include "kel_test/redis.hpp"

namespace {

std::string text_of(std::size_t size, char fill) {
    std::string text(size, fill);
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

// Sizes on both sides of where an answer's memory is cut: its first block,
// the blocks it doubles to, and the parts large enough for a block of their own.
const std::vector<std::size_t> kSizes{0, 1, 15, 16, 17, 200, 255, 256, 257, 4096, 16383, 16384, 16385, 65536, 1 << 20};

TEST(RedisAnswers, EveryShapeComesBackAsSentAndOutlivesItsClient) {
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe(redis.port());
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        sent.push_back(text_of(kSizes[i], static_cast<char>('A' + i)));
        probe.command({"RPUSH", "L", sent.back()});
    }
    kel::Buffer kept;
    kel::RedisReply nested;
    {
        kel::RedisClient client("127.0.0.1", redis.port(), 0);
        // A list of every size, twice in one write, so that the second
        // answer is read from where the first one ends.
        const std::vector<kel::RedisReply> both =
            client.commands({{"LRANGE", "L", "0", "-1"}, {"LRANGE", "L", "0", "-1"}}, "L");
        ASSERT_EQ(both.size(), 2u);
        for (const kel::RedisReply& list : both) {
            ASSERT_TRUE(list.is_array());
            ASSERT_EQ(list.size(), sent.size());
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(list.element_size(i), sent[i].size()) << i;
                EXPECT_EQ(std::string(list.element(i).view()), sent[i]) << i;
            }
        }
        kept = both[1].element(sent.size() - 1);

        // Arrays in arrays, integers, nils, an empty array and a status.
        nested = client.command(
            {"EVAL",
             "return {1, {false, 'in', {}, {-7, redis.call('GET', 'none')}}, redis.call('LRANGE', 'L', 9, 10), "
             "redis.status_reply('fine')}",
             "0"});
        ASSERT_TRUE(nested.is_array());
        ASSERT_EQ(nested.size(), 4u);
        EXPECT_EQ(nested.at(0).integer(), 1);
        const kel::RedisReply inner = nested.at(1);
        ASSERT_EQ(inner.size(), 4u);
        EXPECT_TRUE(inner.element_is_nil(0));
        EXPECT_EQ(inner.at(1).text(), "in");
        EXPECT_TRUE(inner.at(2).is_array());
        EXPECT_EQ(inner.at(2).size(), 0u);
        EXPECT_EQ(inner.at(3).at(0).integer(), -7);
        EXPECT_TRUE(inner.at(3).element_is_nil(1));
        EXPECT_EQ(std::string(nested.at(2).element(1).view()), sent[10]);
        EXPECT_EQ(nested.at(3).text(), "fine");

        // An error answer fails the command and leaves the connection usable.
        EXPECT_THROW(client.command({"LPUSH"}), kel::SpoolError);
        EXPECT_EQ(client.command({"LLEN", "L"}).integer(), static_cast<std::int64_t>(sent.size()));
    }
    // The client and its connection are gone; what was kept of its answers is not.
    EXPECT_EQ(std::string(kept.view()), sent.back());
    EXPECT_EQ(nested.at(1).at(1).text(), "in");
}

}  // namespace
