// A stored scan read window by window (ScanWindows) against a real
// redis-server: whatever the sizes of its records and their order, a window
// ends with the record that brings it to the reader's bytes, or with its
// kWindowRecords-th; a scan stored with its record sizes is read by them
// (a window also ends at kReadBytes, and before only at the scan's end), one
// without them a record at a time (a window also ends where small records give way to large ones
// or large to small, which are read differently); the windows together are
// the scan as stored, in order. Sizes that disagree with the list never let
// a record of another list, or a changed one, through.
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

// How a scan is stored: by the store, its record sizes kept beside it, or
// pushed straight into the list (as before the sizes were kept).
enum class Kept { sizes, none };
void PrintTo(Kept kept, std::ostream* os) { *os << (kept == Kept::sizes ? "by_sizes" : "one_by_one"); }

// Stores the stretches as one scan under `key`; the records as stored.
std::vector<std::string> store(kel_test::RedisProbe& probe, const std::string& key, const std::vector<Stretch>& stretches,
                               Kept kept = Kept::none) {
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
            if (kept == Kept::sizes) kel::kel_spool_write_encoded(key, kel::Buffer::copy_of(records.back()));
            else probe.command({"RPUSH", key, records.back()});
        }
    }
    return records;
}

// A redis-server of the test's own, a probe, the store and a reader's client on it.
struct Server {
    Server() { kel::kel_spool_init("127.0.0.1", redis.port(), 0); }
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe{redis.port()};
    std::shared_ptr<kel::RedisClient> client = std::make_shared<kel::RedisClient>("127.0.0.1", redis.port(), 0);
};

// Every window of `windows`, checked against `records` from `at` on; the
// records read. Stops at the first failure, which it passes on.
void read_all(ScanWindows& windows, const std::vector<std::string>& records, std::size_t& at) {
    kel::ScanWindow window;
    while (windows.next(window)) {
        EXPECT_EQ(window.start, static_cast<std::int64_t>(at));
        for (const kel::Buffer& frame : window.frames) {
            ASSERT_LT(at, records.size());
            ASSERT_EQ(frame.str(), records[at]) << "record " << at;
            ++at;
        }
    }
}

bool large(const std::string& record) { return record.size() >= ScanWindows::kLargeRecord; }

class WindowBytes : public ::testing::TestWithParam<Kept> {};

TEST_P(WindowBytes, AWindowEndsWithTheRecordThatBringsItToItsBytesWhateverTheSizesAndTheirOrder) {
    const Kept kept = GetParam();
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
        const std::vector<std::string> records = store(probe, key, row.stretches, kept);
        ScanWindows windows(client, key, row.budget);
        ASSERT_EQ(windows.length(), static_cast<std::int64_t>(records.size()));
        EXPECT_EQ(windows.by_sizes(), kept == Kept::sizes);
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
            // Read by sizes, a window holds no more than kReadBytes and one record either.
            const std::size_t budget =
                kept == Kept::sizes ? std::min(row.budget, ScanWindows::kReadBytes) : row.budget;
            EXPECT_LT(bytes - last.size(), budget) << "the window goes on past its bytes";
            const bool full = bytes >= budget || window.frames.size() == ScanWindows::kWindowRecords;
            const bool after_large = at >= 2 && large(records[at - 2]);
            if (at < records.size() && !full) {
                // Read by sizes, a window ends short only at the scan's end;
                // a record at a time, also where large records give way to
                // small ones or small to large.
                EXPECT_TRUE(kept == Kept::none) << "the window ends short of its bytes at " << bytes;
                EXPECT_NE(large(last), after_large) << "the window ends short of its bytes at " << bytes;
            }
            EXPECT_EQ(window.first.is_null(), window.start != 0);
        }
        EXPECT_EQ(at, records.size());
        EXPECT_EQ(windows.read(), windows.length());
    }
}

INSTANTIATE_TEST_SUITE_P(Spool, WindowBytes, ::testing::Values(Kept::sizes, Kept::none),
                         [](const auto& info) { return info.param == Kept::sizes ? "by_sizes" : "one_by_one"; });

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
        Kept kept;
    };
    const Case cases[] = {{"small records, another origin", 40, "B", Kept::none},
                          {"small records, no origin", 40, nullptr, Kept::none},
                          {"large records, another origin", 100 << 10, "B", Kept::none},
                          {"large records, no origin", 100 << 10, nullptr, Kept::none},
                          {"by sizes, small records, another origin", 40, "B", Kept::sizes},
                          {"by sizes, small records, no origin", 40, nullptr, Kept::sizes},
                          {"by sizes, large records, another origin", 100 << 10, "B", Kept::sizes}};
    Server server;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const Case& row = cases[k];
        const std::string key = "RUNO" + std::to_string(k);
        const std::size_t budget = 40 * row.pad;  // some 40 records a window
        server.probe.command({"HSET", "id_origin", key, "A"});
        store(server.probe, key, {{200, row.pad}}, row.kept);
        ScanWindows windows(server.client, key, budget);
        EXPECT_EQ(windows.by_sizes(), row.kept == Kept::sizes);
        EXPECT_FALSE(windows.cut().has_value());
        kel::ScanWindow window;
        ASSERT_TRUE(windows.next(window));
        ASSERT_LT(windows.read(), windows.length());
        server.probe.command({"DEL", key, kel::spool_sizes_key(key)});  // as a server restarted empty
        if (row.new_origin) server.probe.command({"HSET", "id_origin", key, row.new_origin});
        else server.probe.command({"HDEL", "id_origin", key});
        const std::vector<std::string> renewed = store(server.probe, key, {{300, row.pad + 16}}, row.kept);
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

namespace {

// Record sizes that disagree with the scan's list: a record pushed from
// outside (the sizes fewer than the records: read a record at a time), a
// size or a record changed from outside (the reading stops before the window
// that holds it is handed on), a list removed from outside and stored anew
// (its sizes replaced with its first record), a server restarted empty under
// the reader and the key stored anew (with another origin, or none and
// other sizes: the reading stops before a record of the new list goes out).
TEST(ScanWindows, RecordSizesThatDisagreeWithTheListNeverLetAWrongRecordThrough) {
    enum class Change { pushed_from_outside, size_changed, record_changed, removed_and_stored_anew,
                        restarted_another_origin, restarted_other_sizes };
    struct Case {
        const char* name;
        Change change;
        bool whole;  // every record is read, and is what is stored now
    };
    const Case cases[] = {{"a record pushed from outside", Change::pushed_from_outside, true},
                          {"a size changed from outside", Change::size_changed, false},
                          {"a record changed from outside", Change::record_changed, false},
                          {"the list removed from outside and stored anew", Change::removed_and_stored_anew, true},
                          {"the server restarted and the key stored anew, another origin",
                           Change::restarted_another_origin, false},
                          {"the server restarted and the key stored anew, other sizes", Change::restarted_other_sizes,
                           false}};
    constexpr std::size_t kPad = 40, kBudget = 40 * kPad;  // some 40 records a window
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Server server;
        const std::string key = "RUN1";
        server.probe.command({"HSET", "id_origin", key, "A"});
        std::vector<std::string> records = store(server.probe, key, {{200, kPad}}, Kept::sizes);
        const auto changed_at = 150;
        switch (row.change) {
        case Change::pushed_from_outside:
            records.push_back(kel::encode_string(kel::Map{{"type", "detector_scan_stop"}, {"scan_id", key}}));
            server.probe.command({"RPUSH", key, records.back()});
            break;
        case Change::size_changed:
            server.probe.command({"SETRANGE", kel::spool_sizes_key(key),
                                  std::to_string(changed_at * kel::kSpoolSizeBytes), kel::spool_size_entry(7)});
            break;
        case Change::record_changed:
            server.probe.command({"LSET", key, std::to_string(changed_at), records[changed_at] + "tail"});
            break;
        case Change::removed_and_stored_anew:
            server.probe.command({"DEL", key});
            records = store(server.probe, key, {{50, kPad + 3}}, Kept::sizes);
            break;
        default:
            break;
        }
        ScanWindows windows(server.client, key, kBudget);
        EXPECT_EQ(windows.by_sizes(), row.change != Change::pushed_from_outside);
        std::size_t at = 0;
        if (row.change == Change::restarted_another_origin || row.change == Change::restarted_other_sizes) {
            kel::ScanWindow window;
            ASSERT_TRUE(windows.next(window));
            at = window.frames.size();
            server.redis.restart();  // empty
            kel::kel_spool_init("127.0.0.1", server.redis.port(), 0);
            if (row.change == Change::restarted_another_origin) {
                server.probe.command({"HSET", "id_origin", key, "B"});
                store(server.probe, key, {{300, kPad}}, Kept::sizes);  // the same sizes: only the origin tells
            } else {
                server.probe.command({"HSET", "id_origin", key, "A"});  // as if the old origin were restored
                store(server.probe, key, {{300, kPad + 16}}, Kept::sizes);
            }
        }
        try {
            read_all(windows, records, at);
            EXPECT_TRUE(row.whole) << "every window was read";
            EXPECT_EQ(at, records.size());
        } catch (const kel::SpoolError& e) {
            EXPECT_FALSE(row.whole) << e.what();
            EXPECT_NE(std::string(e.what()).find("the scan's list is not the one its reading began with"),
                      std::string::npos)
                << e.what();
            if (row.change == Change::size_changed || row.change == Change::record_changed) {
                EXPECT_LE(at, static_cast<std::size_t>(changed_at)) << "the window holding the change was handed on";
            }
        }
    }
}

}  // namespace
