// A stored scan read window by window (ScanWindows) against a real
// redis-server: whatever the sizes of its records and their order, a window
// holds no more than the reader's bytes and kWindowRecords records, or one
// larger record alone, and ends only where the next record would not fit;
// the windows together are the scan as stored, in order.
#include <gtest/gtest.h>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "kel_test/redis.hpp"

namespace {

using kel::ScanWindows;

// `count` records, each padded with `pad` bytes.
struct Stretch {
    int count;
    std::size_t pad;
};

// Stores the stretches as one scan under `key`; the records as stored.
std::vector<std::string> store(kel_test::RedisProbe& probe, const std::string& key, const std::vector<Stretch>& stretches) {
    std::vector<std::string> records;
    for (const Stretch& stretch : stretches) {
        for (int i = 0; i < stretch.count; ++i) {
            const auto n = static_cast<std::int64_t>(records.size());
            const kel::Value record = kel::Map{{"type", "detector_scan_collect"},
                                               {"scan_id", key},
                                               {"scan_type", "step"},
                                               {"n", n},
                                               {"pad", kel::Bytes(std::string(stretch.pad, static_cast<char>('a' + n % 26)))}};
            records.push_back(kel::encode_string(record));
            probe.command({"RPUSH", key, records.back()});
        }
    }
    return records;
}

TEST(ScanWindows, AWindowHoldsItsBytesOrOneLargerRecordWhateverTheSizesAndTheirOrder) {
    constexpr std::size_t kSmall = 40, kLarge = 16 << 10, kBudget = 64 << 10;
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        std::size_t budget;
    };
    const Case cases[] = {
        {"small records, then large ones", {{3000, kSmall}, {60, kLarge}}, kBudget},
        {"large records, then small ones", {{60, kLarge}, {3000, kSmall}}, kBudget},
        {"small and large in turn", {{500, kSmall}, {20, kLarge}, {800, kSmall}, {20, kLarge}, {10, kSmall}}, kBudget},
        {"one record larger than a window among small ones", {{100, kSmall}, {1, 200 << 10}, {100, kSmall}}, kBudget},
        {"every record larger than a window", {{3, 100 << 10}}, kBudget},
        {"tiny records: the count of records bounds a window", {{10000, 1}}, 1 << 20},
    };
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe(redis.port());
    auto client = std::make_shared<kel::RedisClient>("127.0.0.1", redis.port(), 0);
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& row = cases[k];
        SCOPED_TRACE(row.name);
        const std::string key = "RUN" + std::to_string(k);
        const std::vector<std::string> records = store(probe, key, row.stretches);
        ScanWindows windows(client, key, row.budget);
        ASSERT_EQ(windows.length(), static_cast<std::int64_t>(records.size()));
        std::size_t at = 0, count = 0;
        kel::ScanWindow window;
        while (windows.next(window)) {
            SCOPED_TRACE("window " + std::to_string(count++) + " from record " + std::to_string(at));
            ASSERT_EQ(window.start, static_cast<std::int64_t>(at));
            ASSERT_FALSE(window.frames.empty());
            ASSERT_LE(at + window.frames.size(), records.size());
            std::size_t bytes = 0;
            for (const kel::Buffer& frame : window.frames) {
                ASSERT_EQ(frame.str(), records[at]) << "record " << at;
                bytes += frame.size();
                ++at;
            }
            EXPECT_LE(window.frames.size(), ScanWindows::kWindowRecords);
            if (window.frames.size() > 1) {
                EXPECT_LE(bytes, row.budget);
            }
            if (at < records.size()) {
                EXPECT_TRUE(window.frames.size() == ScanWindows::kWindowRecords ||
                            bytes + records[at].size() > row.budget)
                    << "the window ends before a record that fits: " << bytes << " bytes";
            }
            EXPECT_EQ(window.first.is_null(), window.start != 0);
        }
        EXPECT_EQ(at, records.size());
        EXPECT_EQ(windows.read(), windows.length());
    }
}

}  // namespace
