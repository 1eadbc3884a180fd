// The replaying node's memory, and the Redis server's, against the sizes of a
// scan's records and their order: a fresh spoolNode replays a stored scan of
// small and large records to a consumer process that takes everything; the
// scan stored with its record sizes (read by them), or without (stored before
// they were kept: read a record at a time). The
// consumer gets every record, in order, the node's peak memory stays within
// what a replay holds at most (replay_memory_bound) above what it held fresh,
// and the server's peak within two windows' bytes (kWindowBytes and one
// record each) above what it held before, whichever records come first: a window
// of small records read on the server never reads on into the large ones.
#include <gtest/gtest.h>

#include "kel/buffer/replayer.hpp"
#include "kel/codec.hpp"
#include "kel/spool.hpp"
#include "kel_test/consumer_peer.hpp"
#include "kel_test/proc_status.hpp"
#include "spool_rig.hpp"

using namespace buffer_test;
using kel::Value;

namespace {

// `count` records, each padded with `pad` bytes.
struct Stretch {
    int count;
    std::size_t pad;
};
struct MemoryCase {
    const char* name;
    std::vector<Stretch> stretches;
    bool sizes_kept;  // stored by the store (its record sizes beside it), or straight into the list
};
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

// More small records than a window holds, and large records enough that a
// window as long in records as one of small ones would be far past the
// bound. Under the address sanitizer, where the peak says nothing, fewer
// large ones.
constexpr Stretch kSmall{4200, 2000};
constexpr Stretch kLarge{kel_test::kPeakTells ? 200 : 24, 1 << 20};
// Records far larger than the largest a window of small records could read
// on into unseen: a few of them after small ones.
constexpr Stretch kTiny{2000, 100};
constexpr Stretch kHuge{8, 24u << 20};

// A figure of the server's INFO memory.
std::size_t redis_memory(kel_test::RedisProbe& probe, const std::string& field) {
    const std::string info = probe.command({"INFO", "memory"}).text;
    const std::size_t at = info.find(field + ":");
    if (at == std::string::npos) throw std::runtime_error("no " + field + " in INFO memory");
    return std::stoull(info.substr(at + field.size() + 1));
}

class ReplayMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(ReplayMemory, StaysWithinTheReplaysBoundAndEveryRecordArrivesInOrder) {
    SpoolRig rig;
    // Stored straight into Redis, so the replaying node holds nothing of the
    // storing; with its size beside it as the store keeps it, or without.
    std::vector<std::size_t> pads;
    std::size_t largest = 0;
    const int records = [&] {
        int n = 0;
        for (const Stretch& s : GetParam().stretches) n += s.count;
        return n;
    }();
    for (const Stretch& stretch : GetParam().stretches) {
        for (int i = 0; i < stretch.count; ++i) {
            const int n = static_cast<int>(pads.size());
            Value m = message(n == 0 ? "detector_scan_start" : n + 1 == records ? "detector_scan_stop" : "detector_scan_collect",
                              "RUN1", n);
            m["pad"] = kel::Bytes(std::string(stretch.pad, static_cast<char>('a' + n % 26)));
            const std::string record = kel::encode_string(m);
            rig.probe.command({"RPUSH", "RUN1", record});
            if (GetParam().sizes_kept)
                rig.probe.command({"APPEND", kel::spool_sizes_key("RUN1"), kel::spool_size_entry(record.size())});
            pads.push_back(stretch.pad);
            largest = std::max(largest, record.size());
        }
    }
    kel_test::ConsumerPeer consumer({});
    rig.start({"127.0.0.1:" + std::to_string(consumer.port())});
    ASSERT_TRUE(rig.wait_for_log("spoolNode: input tcp://")) << rig.err();
    const std::size_t fresh = kel_test::status_bytes(rig.node->pid(), "VmRSS");
    const std::size_t redis_before = redis_memory(rig.probe, "used_memory");
    rig.probe.command({"CONFIG", "RESETSTAT"});  // the server's peak from now on

    rig.replay("RUN1", "/d", "f");
    ASSERT_TRUE(consumer.wait_until([&](const auto& got) { return got.size() >= pads.size(); }, 120s))
        << consumer.records().size() << " of " << pads.size() << " records arrived\n" << rig.err();
    const std::vector<Value> got = consumer.records();
    ASSERT_EQ(got.size(), pads.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].get("n"), Value(static_cast<int>(i))) << "record " << i;
        ASSERT_EQ(got[i].get("pad"), Value("<bytes " + std::to_string(pads[i]) + ">")) << "record " << i;
    }
    EXPECT_EQ(got.front().get("filepath_store_dir"), Value("/d"));
    EXPECT_EQ(rig.err().find("ERROR"), std::string::npos) << rig.err();
    // The window being read and the one asked ahead, each less than its
    // bytes and one record: never the scan's large records at once (a window
    // read in chunks after the small records took all eight, 192 MiB).
    const std::size_t redis_peak = redis_memory(rig.probe, "used_memory_peak");
    const std::size_t redis_bound = redis_before + 2 * (kel::ScanWindows::kWindowBytes + largest);
    EXPECT_LE(redis_peak, redis_bound) << "Redis peak " << (redis_peak >> 20) << " MiB, before the replay "
                                       << (redis_before >> 20) << " MiB";
    if (kel_test::kPeakTells) {
        const std::size_t peak = kel_test::status_bytes(rig.node->pid(), "VmHWM");
        const std::size_t bound = fresh + kel::buffer::replay_memory_bound(largest);
        EXPECT_LE(peak, bound) << "peak " << (peak >> 20) << " MiB, fresh " << (fresh >> 20) << " MiB";
    }
}

INSTANTIATE_TEST_SUITE_P(Buffer, ReplayMemory,
                         ::testing::Values(MemoryCase{"small_then_large", {kSmall, kLarge}, true},
                                           MemoryCase{"large_then_small", {kLarge, kSmall}, true},
                                           MemoryCase{"tiny_then_huge", {kTiny, kHuge}, true},
                                           MemoryCase{"small_then_large_without_sizes", {kSmall, kLarge}, false},
                                           MemoryCase{"large_then_small_without_sizes", {kLarge, kSmall}, false},
                                           MemoryCase{"tiny_then_huge_without_sizes", {kTiny, kHuge}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
