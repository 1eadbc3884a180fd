// The storage node while a scan metadata record waits for a broker that does
// not answer (nothing listens at its address, or the broker is paused): the
// loop answers commands and takes a second scan meanwhile; each stop is
// answered once its record's delivery is known (delivered, timed out), and
// so is its repeat, with the same answer.
// SIGTERM gives the records on their way the node's one exit bound: a live
// broker gets its record (a SIGTERM right after the stop), a silent one costs
// the bound, and what is left is given up in one ERROR that counts it.
#include <gtest/gtest.h>

#include <signal.h>

#include "kel/codec.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/time_factor.hpp"
#include "node_rig.hpp"

using namespace archive_test;
using kel::Map;
using kel::Value;

namespace {

using Broker = kel_test::TestBroker::Kind;
enum class Ending { Sigterm, BrokerResumed, WaitRunsOut };

struct Row {
    const char* name;
    Broker broker;
    // KEL_KAFKA_TIMEOUT_MS: far beyond the test, or short enough to run out.
    std::string wait_ms;
    Ending ending;
    // What every stop is answered with (the start of it).
    std::string reply;
};

// Whether `frame` is the node's answer to get_current_filelist (a record, not a stop's text).
bool is_filelist(const std::optional<std::string>& frame) {
    if (!frame) return false;
    try {
        const Value v = kel::decode(kel::Buffer::copy_of(*frame));
        return v.is_map() && v.contains("filelist_dir_name");
    } catch (const std::exception&) {
        return false;
    }
}

class KafkaWait : public ::testing::TestWithParam<Row> {};

}  // namespace

TEST_P(KafkaWait, CommandsAreAnsweredWhileARecordWaitsForItsBroker) {
    const Row& row = GetParam();
    kel_test::ScopedEnv wait("KEL_KAFKA_TIMEOUT_MS", row.wait_ms);
    kel_test::TestBroker broker(row.broker, "kel-scans");
    const std::string bootstrap = broker.bootstrap();
    NodeRig rig(with("", bootstrap));
    ASSERT_TRUE(rig.start()) << rig.err();

    // A long wait cannot end before the test ends it: what is answered first
    // was answered while the record waited.
    const bool long_wait = row.ending != Ending::WaitRunsOut && row.broker != Broker::Live;
    const int scans = long_wait ? 2 : 1;
    for (int scan = 1; scan <= scans; ++scan) {
        ASSERT_TRUE(rig.open_scan(scan, rig.data(), 2)) << "scan " << scan << " not started\n" << rig.err();
        rig.send(message("detector_scan_stop", scan));
        rig.send(message("detector_scan_stop", scan));  // a repeat: answered as the first
        if (row.broker == Broker::Live) {
            // The stop was handled and its record is on its way: SIGTERM now.
            ASSERT_TRUE(rig.node->wait_for_error("files closed; its stop is answered once", 30s)) << rig.err();
        }
        if (!long_wait) continue;
        rig.send(Map{{"type", "get_current_filelist"}});
        EXPECT_TRUE(is_filelist(rig.reply_text(30s))) << "scan " << scan << "\n" << rig.err();
    }

    if (row.ending == Ending::Sigterm) ::kill(rig.node->pid(), SIGTERM);
    if (row.ending == Ending::BrokerResumed) broker.resume();
    for (int stop = 0; stop < 2 * scans; ++stop) {
        const std::optional<std::string> reply = rig.reply_text(60s);
        ASSERT_TRUE(reply) << "stop " << stop << "\n" << rig.err();
        EXPECT_EQ(reply->rfind(row.reply, 0), 0u) << *reply;
    }
    EXPECT_FALSE(rig.reply_text(0ms)) << "one answer per stop";
    if (row.ending != Ending::Sigterm) ::kill(rig.node->pid(), SIGTERM);
    // Far sooner than the record's wait: the end does not wait for the broker.
    EXPECT_EQ(rig.node->wait(kel_test::scaled(20s)), 0) << rig.err();

    const std::string err = rig.err();
    if (row.ending == Ending::BrokerResumed || row.broker == Broker::Live) {
        EXPECT_EQ(kel_test::record_count(bootstrap, "kel-scans"), scans);
        EXPECT_EQ(kel_test::occurrences(err, "not delivered"), 0u) << err;
    } else if (row.ending == Ending::Sigterm) {
        // Given up at the exit's bound: one line counts them.
        EXPECT_EQ(kel_test::occurrences(err, "kel.kafka: record for topic"), 0u) << err;
        const std::string line = "kel.kafka: " + std::to_string(scans) + " records not delivered: the exit's bound";
        EXPECT_EQ(kel_test::occurrences(err, line), 1u) << err;
        EXPECT_NE(err.find(") ran out: record for topic kel-scans at " + bootstrap, err.find(line)), std::string::npos)
            << err;
    } else {
        // Each record is reported once as not delivered.
        EXPECT_EQ(kel_test::occurrences(err, "kel.kafka: record for topic kel-scans at " + bootstrap + " not delivered"),
                  std::size_t(scans))
            << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ArchiveNode, KafkaWait,
    ::testing::Values(
        Row{"NoBrokerSigterm", Broker::None, "600000", Ending::Sigterm,
            "detector_scan_stop_error: scan metadata record not sent: record for topic kel-scans at 127.0.0.1:"},
        Row{"PausedBrokerSigterm", Broker::Paused, "600000", Ending::Sigterm,
            "detector_scan_stop_error: scan metadata record not sent: record for topic kel-scans at 127.0.0.1:"},
        Row{"LiveBrokerSigtermRightAfterTheStop", Broker::Live, "600000", Ending::Sigterm,
            "detector_scan_stop_ok"},
        Row{"PausedBrokerResumed", Broker::Paused, "600000", Ending::BrokerResumed, "detector_scan_stop_ok"},
        Row{"NoBrokerWaitRunsOut", Broker::None, "1000", Ending::WaitRunsOut,
            "detector_scan_stop_error: scan metadata record not sent: record for topic kel-scans at 127.0.0.1:"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
