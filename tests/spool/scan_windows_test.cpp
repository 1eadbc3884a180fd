// A stored scan read window by window (ScanWindows) against a real
// redis-server: whatever the sizes of its records and their order, a window
// ends with the record that brings it to the reader's bytes, or with its
// kWindowRecords-th; it ends before only at the scan's end or where small
// records give way to large ones or large to small (which are read
// differently); the windows together are the scan as stored, in order.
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

// A redis-server of the test's own, a probe and a reader's client on it.
struct Server {
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe{redis.port()};
    std::shared_ptr<kel::RedisClient> client = std::make_shared<kel::RedisClient>("127.0.0.1", redis.port(), 0);
};

bool large(const std::string& record) { return record.size() >= ScanWindows::kLargeRecord; }

TEST(ScanWindows, AWindowEndsWithTheRecordThatBringsItToItsBytesWhateverTheSizesAndTheirOrder) {
    constexpr std::size_t kSmall = 40, kMedium = 20 << 10, kLarge = 100 << 10, kBudget = 1 << 20;
    static_assert(kMedium < ScanWindows::kLargeRecord && kLarge > ScanWindows::kLargeRecord);
    std::vector<Stretch> by_turns;
    for (int i = 0; i < 30; ++i) by_turns.insert(by_turns.end(), {{1, kLarge}, {1, kSmall}});
    struct Case {
        const char* name;
        std::vector<Stretch> stretches;
        std::size_t budget;
    };
    const Case cases[] = {
        {"small records, then large ones", {{3000, kSmall}, {60, kLarge}}, kBudget},
        {"large records, then small ones", {{60, kLarge}, {3000, kSmall}}, kBudget},
        {"small and large in runs", {{500, kSmall}, {20, kLarge}, {800, kSmall}, {20, kLarge}, {10, kSmall}}, kBudget},
        {"one small and one large by turns", by_turns, kBudget},
        {"records below the large size, around small ones", {{100, kMedium}, {3000, kSmall}, {100, kMedium}}, kBudget},
        {"one record larger than a window among small ones", {{100, kSmall}, {1, 3 << 20}, {100, kSmall}}, kBudget},
        {"one record larger than a window among large ones", {{15, kLarge}, {1, 3 << 20}, {15, kLarge}}, kBudget},
        {"every record larger than a window", {{3, 2 << 20}}, kBudget},
        {"tiny records: the count of records ends a window", {{10000, 1}}, 16 << 20},
    };
    Server server;
    kel_test::RedisProbe& probe = server.probe;
    const std::shared_ptr<kel::RedisClient>& client = server.client;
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
            const std::string& last = records[at - 1];
            EXPECT_LE(window.frames.size(), ScanWindows::kWindowRecords);
            EXPECT_LT(bytes - last.size(), row.budget) << "the window goes on past its bytes";
            const bool full = bytes >= row.budget || window.frames.size() == ScanWindows::kWindowRecords;
            const bool after_large = at >= 2 && large(records[at - 2]);
            if (at < records.size() && !full) {
                EXPECT_NE(large(last), after_large) << "the window ends short of its bytes at " << bytes;
            }
            EXPECT_EQ(window.first.is_null(), window.start != 0);
        }
        EXPECT_EQ(at, records.size());
        EXPECT_EQ(windows.read(), windows.length());
    }
}

}  // namespace

namespace {

// A reader whose scan's list is filled anew after its first window (the key
// emptied and pushed again, as after a server restarted empty): the first
// window read from the new list fails before any of its records is handed on, whether it is read by
// the script (small records) or one LINDEX a record (large ones), and whether
// the new list has another origin or none. A reader takes the cut mark
// written before it.
TEST(ScanWindows, AListFilledAnewUnderTheReaderFailsTheNextWindow) {
    struct Case {
        const char* name;
        std::size_t pad;
        const char* new_origin;  // nullptr: none
    };
    const Case cases[] = {{"small records, another origin", 40, "B"},
                          {"small records, no origin", 40, nullptr},
                          {"large records, another origin", 100 << 10, "B"},
                          {"large records, no origin", 100 << 10, nullptr}};
    Server server;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Case& row = cases[k];
        const std::string key = "RUNO" + std::to_string(k);
        const std::size_t budget = 40 * row.pad;  // some 40 records a window
        server.probe.command({"HSET", "id_origin", key, "A"});
        store(server.probe, key, {{200, row.pad}});
        ScanWindows windows(server.client, key, budget);
        EXPECT_FALSE(windows.cut().has_value());
        kel::ScanWindow window;
        ASSERT_TRUE(windows.next(window));
        ASSERT_LT(windows.read(), windows.length());
        server.probe.command({"DEL", key});
        if (row.new_origin) server.probe.command({"HSET", "id_origin", key, row.new_origin});
        else server.probe.command({"HDEL", "id_origin", key});
        const std::vector<std::string> renewed = store(server.probe, key, {{300, row.pad + 16}});
        // The window asked ahead before the list was filled anew is the old
        // list's; none after it is handed on.
        try {
            while (windows.next(window)) {
                for (const kel::Buffer& frame : window.frames)  // 16 bytes longer than the old records
                    ASSERT_LT(frame.size(), renewed.front().size()) << "a record of the new list was read";
            }
            ADD_FAILURE() << "every window was read";
        } catch (const kel::SpoolError& e) {
            EXPECT_NE(std::string(e.what()).find("the scan's list is not the one its reading began with"),
                      std::string::npos)
                << e.what();
        }
    }
    server.probe.command({"HSET", "id_cut", "RUNO0", "a detector_scan_collect came over another connection"});
    EXPECT_EQ(ScanWindows(server.client, "RUNO0").cut(), "a detector_scan_collect came over another connection");
}

}  // namespace
