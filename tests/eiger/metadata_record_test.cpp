/*
 * Tests send_eiger_metadata_to_center and eiger_record against KafkaMock, a local broker that can
 * also refuse produce requests. The record is built from the scan data and the destination folder,
 * whose files it lists. It is printed and then sent to the topic named in the settings, but only
 * when enable is truthy. A refused send or a missing host makes the call return false with an
 * "eiger kafka send exception" line. Messages are read back from the broker with consume and
 * record_count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kel/eiger/metadata_record.hpp"
#include "kel/json.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Map;
using kel::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The topic is always "daq". port is a Value, so tests can give it as a number or as text.
Value settings(const std::string& host, Value port, Value enable) {
    return Map{{"ip", host}, {"port", port}, {"enable", enable}, {"topic", "daq"}};
}

struct Sent {
    bool result;
    std::string printed;
};

// Sends with a 5000 ms bound and returns the result together with everything printed to standard
// output.
Sent send(const Value& data_new, const std::string& dst, const Value& conf) {
    testing::internal::CaptureStdout();
    bool r = kel::eiger::send_eiger_metadata_to_center(data_new, dst, conf, 5000ms);
    return {r, testing::internal::GetCapturedStdout()};
}

}  // namespace

// Absent, false, 0, "" and an empty list disable sending; true, "no" and 2 enable it. The three
// enabled cases each print the record and produce one message.
TEST(EigerRecord, EnableIsATruthTest) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    const int nobody = kel_test::free_port();
    struct Case {
        const char* name;
        Value enable;
        bool sends;
    };
    const Case cases[] = {
        {"absent", Value(), false}, {"false", false, false}, {"zero", 0, false},   {"empty text", "", false},
        {"empty list", List{}, false}, {"true", true, true},   {"text no", "no", true}, {"two", 2, true},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Disabled cases point at a port where nobody listens: nothing may be attempted there.
        Value conf = c.sends ? settings(kafka.host(), kafka.port(), c.enable) : settings("127.0.0.1", nobody, c.enable);
        // Removing the key makes the "absent" case differ from an explicit null.
        if (c.enable.is_null()) conf.as_map().erase("enable");
        Sent s = send(Map{{"scan_id", 3}}, "/nonexistent/", conf);
        EXPECT_TRUE(s.result);
        if (c.sends) {
            ++sent;
            EXPECT_EQ(s.printed.rfind("send eiger metadata to computer center:  {\"tag\": \"daq\"", 0), 0u) << s.printed;
        } else {
            EXPECT_EQ(s.printed, "Computer center kafka sending is disabled\n");
        }
    }
    // Asks for exactly three messages. A disabled case that still produced would raise the count.
    EXPECT_EQ(kel_test::consume(kafka.bootstrap(), "daq", sent).size(), sent);
}

// The eleven keys come in a fixed order. A missing scan id becomes -1, missing names become "",
// DIR is the destination as given with its trailing slash, and dataFormat is "h5". fileList holds
// full paths: it enters "sub" but does not follow the "linked" symlink, so x.h5 is absent.
TEST(EigerRecord, TheRecordHasElevenMembersWithDefaultsAndTheFolderWalked) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    kel_test::TempDir dir;
    const std::string dst = (dir / "scan7").string() + "/";
    fs::create_directories(dir / "scan7" / "sub");
    fs::create_directories(dir / "elsewhere");
    for (const char* f : {"scan7/a_master.h5", "scan7/b_data_000001.h5", "scan7/sub/c.h5", "elsewhere/x.h5"})
        kel_test::write_file(dir / f, "x");
    fs::create_directory_symlink(dir / "elsewhere", dir / "scan7" / "linked");

    // The port is given as text here and is still accepted.
    Sent s = send(Map{{"type", "detector_scan_stop"}}, dst, settings(kafka.host(), std::to_string(kafka.port()), true));
    EXPECT_TRUE(s.result) << s.printed;
    const std::string json = kel_test::consume(kafka.bootstrap(), "daq", 1).at(0);
    Value record = kel::loads_json(json);
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.as_map()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"tag", "sampleName", "sampleDesc", "scanId", "beamtimeId", "DIR",
                                              "fileList", "dataFormat", "startTime", "endTime", "scientificMetadata"}));
    EXPECT_EQ(record.at("scanId"), Value(-1));
    EXPECT_EQ(record.at("sampleName"), Value(""));
    EXPECT_EQ(record.at("beamtimeId"), Value(""));
    EXPECT_EQ(record.at("DIR"), Value(dst));
    EXPECT_EQ(record.at("dataFormat"), Value("h5"));
    // The folder's own files first (in listing order), then the subfolder's; no link followed.
    std::vector<std::string> files;
    for (const Value& f : record.at("fileList").as_list()) files.push_back(f.as_text());
    ASSERT_EQ(files.size(), 3u);
    // The folder's own files are sorted before comparing, since directory listing order is not
    // fixed.
    std::vector<std::string> own(files.begin(), files.begin() + 2);
    std::sort(own.begin(), own.end());
    EXPECT_EQ(own, (std::vector<std::string>{dst + "a_master.h5", dst + "b_data_000001.h5"}));
    EXPECT_EQ(files[2], dst + "sub/c.h5");
    EXPECT_NE(s.printed.find("send eiger metadata to computer center:  " + json), std::string::npos);
}

// eiger_record works on its own. Present keys keep their values, whether text or null, and a
// folder that does not exist gives an empty fileList.
TEST(EigerRecord, PresentValuesAreKeptNullIncluded) {
    Value record = kel::eiger::eiger_record(Map{{"scan_id", "s-9"}, {"beamtimeId", nullptr}, {"sampleName", "Zeolith"}},
                                            "/nowhere/");
    EXPECT_EQ(record.at("scanId"), Value("s-9"));
    EXPECT_TRUE(record.at("beamtimeId").is_null());
    EXPECT_EQ(record.at("sampleName"), Value("Zeolith"));
    EXPECT_EQ(record.at("fileList"), Value(List{}));
}

// The record line is printed before the failure line. The broker then holds no record and the call
// returns false.
TEST(EigerRecord, ARefusedRecordIsAFailureNotSuccess) {
    kel_test::KafkaMock kafka({"--topic", "daq", "--refuse-produce", "1"});
    Sent s = send(Map{{"scan_id", 1}}, "/nonexistent/", settings(kafka.host(), kafka.port(), true));
    EXPECT_FALSE(s.result);
    const auto record_line = s.printed.find("send eiger metadata to computer center:");
    const auto failure_line = s.printed.find("eiger kafka send exception: ");
    ASSERT_NE(record_line, std::string::npos);
    ASSERT_NE(failure_line, std::string::npos);
    EXPECT_LT(record_line, failure_line);
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "daq"), 0);
}

// Without an "ip" entry, the exception line is the first thing printed and the call returns false.
TEST(EigerRecord, AMissingHostIsCaughtBeforeAnyProducer) {
    Sent s = send(Map{}, "/nonexistent/", Map{{"enable", true}, {"port", 9092}, {"topic", "daq"}});
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.printed.rfind("eiger kafka send exception: ", 0), 0u) << s.printed;
}
