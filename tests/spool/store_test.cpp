// Reads and writes of the scan store, checked against what Redis holds.
#include <gtest/gtest.h>

#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "kel/spool/scan_windows.hpp"
#include "kel_test/redis.hpp"

namespace {

using kel::Bytes;
using kel::List;
using kel::Map;
using kel::Value;

// Builds a bare record of the given type for scan RUN7, numbered by `n`; equal arguments give
// equal Values, so a read can be compared with a record built afresh.
Value record(const char* type, int n) {
    return Map{{"type", type}, {"scan_id", "RUN7"}, {"scan_type", "step"}, {"n", n}};
}

// Each test gets a redis-server of its own, and SetUp points the store at it in database 0. The
// members are built before SetUp runs, so `redis.port()` is ready by then. The probe reads and
// writes Redis directly, past the store.
class SpoolStore : public ::testing::Test {
protected:
    void SetUp() override { kel::kel_spool_init("127.0.0.1", redis.port(), 0); }
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe{redis.port()};
};

TEST_F(SpoolStore, ReadsByPositionFollowTheListIndexesOfRedis) {
    const Value a = record("detector_scan_start", 0), b = record("detector_scan_collect", 1),
                c = record("detector_scan_stop", 2);
    // Three writes under one id append to one list in call order, so list positions 0, 1 and 2
    // hold a, b and c.
    for (const Value& r : {a, b, c}) kel::kel_spool_write("RUN7", r);

    EXPECT_EQ(kel::kel_spool_get_all("RUN7"), (List{a, b, c}));
    EXPECT_EQ(kel::kel_spool_get("RUN7"), Value(List{a, b, c}));
    EXPECT_EQ(kel::kel_spool_id_len("RUN7"), 3);
    struct Case {
        const char* read;
        std::int64_t index;
        Value expected;
    };
    // "get" follows the list's indexes: -1 is the last record, and 3 or -4 fall outside three
    // records and read as a null Value. "by_id_index" reads the record one position further on
    // than "get" would: 0 gives b, -1 gives a, -2 gives c (as get(-1) does) and 2 lands past the
    // end.
    const std::vector<Case> cases = {
        {"get", 0, a}, {"get", 1, b}, {"get", -1, c}, {"get", 3, Value()}, {"get", -4, Value()},
        {"by_id_index", 0, b}, {"by_id_index", 1, c}, {"by_id_index", 2, Value()},
        {"by_id_index", -1, a}, {"by_id_index", -2, c},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.read) + " " + std::to_string(k.index));
        Value got = std::string(k.read) == "get" ? kel::kel_spool_get("RUN7", k.index)
                                                 : kel::kel_spool_get_by_id_index("RUN7", k.index);
        EXPECT_EQ(got, k.expected);
    }

    // A fourth record written after the reads must land at the list's end, and be stored as
    // exactly its encoding.
    const Value d = record("detector_scan_collect", 3);
    kel::kel_spool_write("RUN7", d);
    EXPECT_EQ(kel::kel_spool_get_all("RUN7"), (List{a, b, c, d})) << "a later write appends";
    EXPECT_EQ(probe.list("RUN7").back(), kel::encode_string(d));
}

// No key was ever written, so every read takes the empty or missing path: an empty list, a length
// of 0, null records, and no listed scan ids.
TEST_F(SpoolStore, AMissingScanReadsAsEmpty) {
    EXPECT_EQ(kel::kel_spool_get_all("RUN404"), List{});
    EXPECT_EQ(kel::kel_spool_get("RUN404"), Value(List{}));
    EXPECT_EQ(kel::kel_spool_id_len("RUN404"), 0);
    EXPECT_EQ(kel::kel_spool_get("RUN404", 0), Value());
    EXPECT_EQ(kel::kel_spool_get_by_id_index("RUN404", 0), Value());
    EXPECT_EQ(kel::kel_spool_keys(), List{});
}

// The ids are pushed straight into the id list, bypassing the store's checks. One holds a NUL and
// a 0xff byte, and RUN1 appears twice. The listing gives them back as Bytes in push order, with
// the duplicate kept.
TEST_F(SpoolStore, ScanIdsAreListedAsStoredBytes) {
    const std::string odd("RUN\0\xff", 5);
    for (const std::string& id : {std::string("RUN1"), odd, std::string("RUN1")})
        kel::kel_spool_context()->command({"RPUSH", kel::kSpoolIdList, id});
    EXPECT_EQ(kel::kel_spool_keys(), (List{Bytes("RUN1"), Bytes(odd), Bytes("RUN1")}));
}

// The record mixes raw bytes with NULs, a 48x64 image whose values i*977 wrap around in 16 bits,
// and non-ASCII text. The stored element must equal encode_string of the record, and the decoded
// record must keep its array shape.
TEST_F(SpoolStore, RecordsComeBackByteForByte) {
    std::vector<std::uint16_t> pixels(64 * 48);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i * 977);
    Value r = record("detector_scan_collect", 1);
    r["raw"] = Bytes(std::string("\0\xff\x00\xfe end", 8));
    r["img"] = kel::NdArray::from(pixels, {48, 64});
    r["text"] = "ünïcode";
    kel::kel_spool_write("RUN7", r);

    EXPECT_EQ(probe.list("RUN7"), std::vector<std::string>{kel::encode_string(r)});
    Value back = kel::kel_spool_get("RUN7", 0);
    EXPECT_EQ(back, r);
    EXPECT_EQ(back.at("img").as_array().shape(), (std::vector<std::size_t>{48, 64}));

    // write_encoded stores the given bytes untouched, without decoding them first.
    const std::string frame("\xa1\x61x\x01", 4);  // an encoded record, stored as it is
    kel::kel_spool_write_encoded("RUN8", kel::Buffer::copy_of(frame));
    EXPECT_EQ(probe.list("RUN8"), std::vector<std::string>{frame});
}

TEST_F(SpoolStore, ScanIdsOfEveryAcceptedKindNameTheirList) {
    // An integer id is stored under its decimal text, and a Bytes id keeps its NUL byte in the key
    // name.
    kel::kel_spool_write(4770, record("detector_scan_start", 0));
    kel::kel_spool_write(Bytes(std::string("R\0b", 3)), record("detector_scan_start", 1));
    EXPECT_EQ(probe.length("4770"), 1);
    EXPECT_EQ(probe.length(std::string("R\0b", 3)), 1);
    EXPECT_EQ(kel::kel_spool_id_len("4770"), 1) << "an integer id and its text name one scan";
}

TEST_F(SpoolStore, RefusedScanIdsSendNothing) {
    // Refused ids are values that are neither text, bytes nor integers, plus the names of the
    // store's own keys and anything under the id_sizes: prefix. DBSIZE of 0 shows that none of the
    // refused calls wrote anything.
    const std::vector<Value> refused = {Value(), Value(1.5), Value(true), Value(List{"RUN1"}), Value(Map{{"a", 1}}),
                                        Value("id_list"), Value(Bytes("id_list")), Value("id_unstored"),
                                        Value("id_origin"), Value("id_cut"), Value("id_sizes:RUN1"),
                                        Value(Bytes("id_sizes:"))};
    for (const Value& id : refused) {
        SCOPED_TRACE(kel::repr(id));
        EXPECT_THROW(kel::kel_spool_write(id, record("detector_scan_start", 0)), kel::SpoolError);
        EXPECT_THROW(kel::kel_spool_add_unstored(id, 1), kel::SpoolError);
        EXPECT_THROW(kel::kel_spool_get_all(id), kel::SpoolError);
        EXPECT_THROW(kel::kel_spool_get_by_id_index(id, 0), kel::SpoolError);
    }
    // A record index given as text is refused, even on a valid id.
    EXPECT_THROW(kel::kel_spool_get("RUN7", Value("0")), kel::SpoolError);
    EXPECT_EQ(probe.command({"DBSIZE"}).integer, 0);
}

// Each record's size goes beside the list with it (four bytes,
// little-endian); a list removed from outside leaves its sizes, which the
// next list under that key replaces with its own; a key that holds no list
// takes no record. Small records and large ones (which go another way to
// the server) alike.
TEST_F(SpoolStore, EachRecordsSizeIsKeptBesideItsList) {
    // Payload 0 keeps both records small. kLargeRecord pushes them onto the large-record path to
    // the server.
    for (const std::size_t payload : {std::size_t{0}, kel::ScanWindows::kLargeRecord}) {
        SCOPED_TRACE(payload);
        auto with_payload = [payload](Value r) {
            if (payload > 0) r["blob"] = kel::Bytes(std::string(payload, 'x'));
            return r;
        };
        const Value start = with_payload(record("detector_scan_start", 0));
        const std::string a = kel::encode_string(start),
                          b = kel::encode_string(with_payload(record("detector_scan_collect", 1)));
        kel::kel_spool_write("RUN7", start);
        // write_encoded answers with the list's new length, here 2 after the earlier write.
        EXPECT_EQ(kel::kel_spool_write_encoded("RUN7", kel::Buffer::copy_of(b)), 2);
        const std::string entry_a = kel::spool_size_entry(a.size());
        EXPECT_EQ(kel::spool_size_of(entry_a, 0), a.size());
        // The sizes key is one string of four-byte entries, in the same order as the list.
        EXPECT_EQ(probe.command({"GET", "id_sizes:RUN7"}).text, entry_a + kel::spool_size_entry(b.size()));
        EXPECT_EQ(probe.list("RUN7"), (std::vector<std::string>{a, b})) << "the list as it always was";
        // Deleting only the list leaves its sizes behind. The next write replaces them with its
        // single entry instead of appending a third.
        probe.command({"DEL", "RUN7"});
        kel::kel_spool_write_encoded("RUN7", kel::Buffer::copy_of(b));
        EXPECT_EQ(probe.command({"GET", "id_sizes:RUN7"}).text, kel::spool_size_entry(b.size()));
        // A write the server refuses in part fails whole, with the server's reason.
        auto expect_refused = [&](const char* id, const char* why) {
            try {
                kel::kel_spool_write(id, start);
                ADD_FAILURE() << why;
            } catch (const kel::SpoolError& e) {
                EXPECT_EQ(e.command, "RPUSH");
                EXPECT_NE(e.reason.find("WRONGTYPE"), std::string::npos) << e.what();
            }
        };
        // RUN8 holds a string, so RPUSH fails with WRONGTYPE, and no size may be appended for it.
        probe.command({"SET", "RUN8", "a string"});
        expect_refused("RUN8", "a key that holds no list took a record");
        EXPECT_EQ(probe.command({"EXISTS", "id_sizes:RUN8"}).integer, 0) << "nothing appended";
        EXPECT_EQ(kel::kel_spool_id_len("RUN7"), 1) << "the client goes on after an error reply";
        // Here the list push itself can succeed, but the sizes key is a list, so appending the
        // size fails. The whole write must still be reported as the RPUSH error.
        probe.command({"RPUSH", "id_sizes:RUN9", "not sizes"});
        expect_refused("RUN9", "a write whose size could not be appended was answered as whole");
        // Clears every key so that the large-payload pass starts from the same state.
        probe.command({"DEL", "RUN7", "id_sizes:RUN7", "RUN8", "RUN9", "id_sizes:RUN9"});
    }
    // Little-endian: 3 becomes the bytes 3,0,0,0. 70000 survives the round trip. 5<<30 does not
    // fit in four bytes, so it is written as the unknown-size entry.
    EXPECT_EQ(kel::spool_size_entry(3), std::string({3, 0, 0, 0}));
    EXPECT_EQ(kel::spool_size_of(kel::spool_size_entry(70000), 0), 70000u);
    EXPECT_EQ(kel::spool_size_entry(std::size_t{5} << 30), kel::spool_size_entry(kel::kSpoolSizeUnknown));
}

TEST_F(SpoolStore, CountsOfRecordsNotStoredAddUpBesideTheScan) {
    // RUN3 collects 2 + 5 = 7, while the integer id 3 is counted separately under "3". The total
    // is kept as text in the id_unstored hash.
    EXPECT_EQ(kel::kel_spool_unstored("RUN3"), 0) << "no count: nothing lost";
    kel::kel_spool_add_unstored("RUN3", 2);
    kel::kel_spool_add_unstored(3, 1);
    kel::kel_spool_add_unstored("RUN3", 5);
    EXPECT_EQ(kel::kel_spool_unstored("RUN3"), 7);
    EXPECT_EQ(kel::kel_spool_unstored("3"), 1) << "an integer id and its text name one scan";
    EXPECT_EQ(probe.command({"HGET", "id_unstored", "RUN3"}).text, "7");
    EXPECT_EQ(probe.length("RUN3"), 0) << "the scan's list is not touched";
    // A count that is not an integer makes the read fail instead of guessing.
    probe.command({"HSET", "id_unstored", "RUN4", "many"});
    EXPECT_THROW(kel::kel_spool_unstored("RUN4"), kel::SpoolError);
}

TEST_F(SpoolStore, EmptyAndUndecodableElements) {
    // Element 0 is empty and reads as missing, so by_id_index(-1), which reaches position 0, is
    // null too. Element 2 fails to decode on a single read and on a whole read alike.
    probe.command({"RPUSH", "RUN9", ""});
    probe.command({"RPUSH", "RUN9", kel::encode_string(record("detector_scan_collect", 1))});
    probe.command({"RPUSH", "RUN9", "not a record \xff"});
    EXPECT_EQ(kel::kel_spool_get("RUN9", 0), Value()) << "an empty element counts as missing";
    EXPECT_EQ(kel::kel_spool_get_by_id_index("RUN9", -1), Value());
    EXPECT_EQ(kel::kel_spool_get("RUN9", 1), record("detector_scan_collect", 1));
    EXPECT_THROW(kel::kel_spool_get("RUN9", 2), kel::DecodeError);
    EXPECT_THROW(kel::kel_spool_get_all("RUN9"), kel::DecodeError) << "a whole read fails on one bad element";
}

TEST_F(SpoolStore, AKeyHoldingAnotherTypeFailsWithTheServersError) {
    probe.command({"SET", "RUN5", "a string"});
    try {
        kel::kel_spool_get_all("RUN5");
        FAIL() << "no error";
    } catch (const kel::SpoolError& e) {
        // The error carries the failing command, the key, and the server as host:port/database.
        EXPECT_EQ(e.command, "LRANGE");
        EXPECT_EQ(e.key, "RUN5");
        EXPECT_EQ(e.server, "127.0.0.1:" + std::to_string(redis.port()) + "/0");
        EXPECT_NE(e.reason.find("WRONGTYPE"), std::string::npos) << e.what();
    }
    EXPECT_THROW(kel::kel_spool_write("RUN5", record("detector_scan_collect", 1)), kel::SpoolError);
    // RUN7 was never written, so its length of 0 shows that the connection still answers after two
    // error replies.
    EXPECT_EQ(kel::kel_spool_id_len("RUN7"), 0) << "the client goes on after an error reply";
}

TEST_F(SpoolStore, TheDatabaseIsSelectedOnEveryConnection) {
    // Re-initialising with database 3 sends writes there only, as the probes on databases 3 and 0
    // show. After the restart, the write made over a new connection must still reach database 3.
    kel::kel_spool_init("127.0.0.1", redis.port(), 3);
    kel::kel_spool_write("RUN3", record("detector_scan_start", 0));
    EXPECT_EQ(kel_test::RedisProbe(redis.port(), 3).length("RUN3"), 1);
    EXPECT_EQ(probe.length("RUN3"), 0);
    redis.restart();
    kel::kel_spool_write("RUN3", record("detector_scan_collect", 1));
    EXPECT_EQ(kel_test::RedisProbe(redis.port(), 3).length("RUN3"), 1) << "a new connection selects it again";
}

}  // namespace
