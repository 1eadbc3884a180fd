// A replay sends every record exactly as stored: the stored bytes, read back
// raw from Redis, against the bytes the outputs receive. Only the targets of
// the first record differ, and every other item of it keeps its bytes.
#include <gtest/gtest.h>

#include "kel/codec.hpp"
#include "kel_test/cbor_bytes.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::Value;
using kel_test::bytes;
using kel_test::cbor_text;

namespace {

// Items the message encoding has no value of its own for, each as a raw key
// and value: they must travel untouched.
std::string exotic_entries() {
    const std::string zeros8(8, '\0');
    return cbor_text("big") + bytes({0xc2, 0x49, 0x01}) + zeros8 +             // tag 2: 2**64
           cbor_text("neg") + bytes({0xc3, 0x49, 0x01}) + zeros8 +             // tag 3: -(2**64) - 1
           cbor_text("when") + bytes({0xc1, 0x1a, 0x65, 0x00, 0x00, 0x00}) +   // tag 1: epoch time
           cbor_text("line") + bytes({0xd8, 0x45, 0x44, 0x01, 0x00, 0x02, 0x00}) +  // <u2 typed array, no tag 40
           cbor_text("half") + bytes({0xf9, 0x3c, 0x00}) +                     // half float 1.0
           cbor_text("long") + bytes({0x1b, 0, 0, 0, 0, 0, 0, 0, 0x05}) +      // 5 in its longest form
           cbor_text("chunks") + bytes({0x5f, 0x42, 0x01, 0x02, 0x41, 0x03, 0xff}) +  // indefinite bytes
           cbor_text("words") + bytes({0x7f, 0x61, 0x61, 0x61, 0x62, 0xff}) +  // indefinite text
           cbor_text("many") + bytes({0x9f, 0x01, 0xf9, 0x3c, 0x00, 0xff}) +   // indefinite list
           cbor_text("inner") + bytes({0xbf, 0x61, 0x6b, 0x01, 0xff}) +        // indefinite map
           bytes({0x7f, 0x61, 0x6b, 0x61, 0x31, 0xff}) + bytes({0x01});   // a key of text chunks: "k1"
}
constexpr int kExotic = 11;

std::string typed(const char* type, const std::string& scan_id) {
    return cbor_text("type") + cbor_text(type) + cbor_text("scan_id") + cbor_text(scan_id) + cbor_text("scan_type") + cbor_text("step");
}

std::string definite(int count) { return bytes({0xa0 + count}); }

// Stores the records of scan `id` through the node, asks for a replay with
// the targets `dir` and `file`, and checks what the output received: the
// first record as `expected_first`, every other one as stored, and Redis
// keeping the scan as received.
void expect_replayed(SpoolRig& rig, Sink& out, const std::string& id, const std::vector<std::string>& records,
                     const std::string& expected_first, const std::string& dir, const std::string& file) {
    for (const std::string& r : records) {
        ASSERT_NO_THROW(kel::decode_copy(r)) << "a record the node accepts";
        rig.send_frame(r);
    }
    ASSERT_TRUE(rig.probe.wait_for_length(id, static_cast<long long>(records.size()))) << rig.err();
    ASSERT_EQ(rig.probe.list(id), records) << "stored as received";

    rig.replay(id, dir, file);
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto frame = out.frame();
        ASSERT_TRUE(frame.has_value()) << "nothing more sent: " << rig.err();
        sent.push_back(frame->str());
    }
    EXPECT_EQ(sent.at(0), expected_first);
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_EQ(sent.at(i), records.at(i)) << "record " << i;
    const Value first = kel::decode_copy(sent.at(0));
    EXPECT_EQ(first.at("filepath_store_dir"), Value(dir));
    EXPECT_EQ(first.at("filepath_store_filename"), Value(file));
    EXPECT_EQ(rig.probe.list(id), records) << "Redis keeps the scan as received";
}

}  // namespace

TEST(SpoolNodeReplay, EveryRecordGoesOutAsStoredAndTheFirstGainsOnlyItsTargets) {
    const std::string dir = "/data/x", file = "x.h5";
    const std::string targets = cbor_text("filepath_store_dir") + cbor_text(dir) + cbor_text("filepath_store_filename") + cbor_text(file);
    struct Case {
        const char* name;
        std::string first;     // the stored start
        std::string expected;  // what the replay sends for it
    };
    auto cases = [&](const std::string& id) {
        const std::string body = typed("detector_scan_start", id) + exotic_entries();
        const int n = 3 + kExotic;
        const std::string old_dir = cbor_text("filepath_store_dir") + bytes({0xc2, 0x41, 0x07});  // a tag-2 value, replaced
        const std::string old_file = cbor_text("filepath_store_filename") + cbor_text("old.h5");
        return std::vector<Case>{
            {"a definite map gains both targets", definite(n) + body, definite(n + 2) + body + targets},
            {"targets present are replaced where they stand",
             definite(n + 2) + old_file + body + old_dir,
             definite(n + 2) + cbor_text("filepath_store_filename") + cbor_text(file) + body + cbor_text("filepath_store_dir") + cbor_text(dir)},
            {"an indefinite map keeps its form", bytes({0xbf}) + body + bytes({0xff}),
             bytes({0xbf}) + body + targets + bytes({0xff})},
            {"a self-described map keeps its tag and the width of its head",
             bytes({0xd9, 0xd9, 0xf7, 0xb8, n}) + body, bytes({0xd9, 0xd9, 0xf7, 0xb8, n + 2}) + body + targets},
        };
    };

    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    const std::size_t rows = cases("").size();
    for (std::size_t k = 0; k < rows; ++k) {
        const std::string id = "RUNB" + std::to_string(k);
        const Case row = cases(id).at(k);
        SCOPED_TRACE(row.name);
        const std::vector<std::string> records = {
            row.first,
            definite(3 + kExotic) + typed("detector_scan_collect", id) + exotic_entries(),
            bytes({0xbf}) + typed("detector_scan_stop", id) + cbor_text("big") + bytes({0xc2, 0x41, 0x01}) + bytes({0xff}),
        };
        expect_replayed(rig, out, id, records, row.expected, dir, file);
    }
}

TEST(SpoolNodeReplay, RecordsWithKeysInTagsGoOutAsStored) {
    const std::string dir = "/data/t", file = "t.h5";
    const std::string self = bytes({0xd9, 0xd9, 0xf7}), uri = bytes({0xd8, 0x20});
    const std::string targets = cbor_text("filepath_store_dir") + cbor_text(dir) + cbor_text("filepath_store_filename") + cbor_text(file);
    struct Case {
        const char* name;
        std::string tagged_entries;  // of every record
        int count;                   // entries in tagged_entries
        std::string first_extra;     // entries of the start alone
        int first_count;
        std::string first_expected_extra;  // what the replay sends in their place
        bool targets_appended;
    };
    const Case cases[] = {
        {"a key in a self-describe tag", self + cbor_text("sample") + cbor_text("s1"), 1, "", 0, "", true},
        {"a key in a URI tag", uri + cbor_text("link") + cbor_text("http://x"), 1, "", 0, "", true},
        {"a key in two tags", uri + self + cbor_text("deep") + bytes({0x07}), 1, "", 0, "", true},
        {"every key in tags", self + cbor_text("a") + bytes({0x01}) + uri + cbor_text("b") + bytes({0x02}), 2, "", 0, "", true},
        {"a target key in a tag is replaced where it stands",
         uri + cbor_text("k") + bytes({0x01}), 1,
         uri + cbor_text("filepath_store_dir") + cbor_text("/old") + self + cbor_text("filepath_store_filename") + cbor_text("old.h5"), 2,
         uri + cbor_text("filepath_store_dir") + cbor_text(dir) + self + cbor_text("filepath_store_filename") + cbor_text(file), false},
    };

    Sink out;
    SpoolRig rig;
    rig.start({out.address()});
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& row = cases[k];
        SCOPED_TRACE(row.name);
        const std::string id = "RUNT" + std::to_string(k);
        const std::string tagged_type = self + cbor_text("type");  // the kind itself under a tagged key
        auto record = [&](const char* type, const std::string& extra, int extra_count) {
            return definite(3 + row.count + extra_count) + tagged_type + cbor_text(type) + cbor_text("scan_id") +
                   cbor_text(id) + uri + cbor_text("scan_type") + cbor_text("step") + row.tagged_entries + extra;
        };
        const std::vector<std::string> records = {
            record("detector_scan_start", row.first_extra, row.first_count),
            record("detector_scan_collect", "", 0),
            record("detector_scan_stop", "", 0),
        };
        const std::string first_expected =
            row.targets_appended
                ? definite(3 + row.count + 2) + tagged_type + cbor_text("detector_scan_start") + cbor_text("scan_id") +
                      cbor_text(id) + uri + cbor_text("scan_type") + cbor_text("step") + row.tagged_entries + targets
                : record("detector_scan_start", row.first_expected_extra, row.first_count);
        expect_replayed(rig, out, id, records, first_expected, dir, file);
    }
}
