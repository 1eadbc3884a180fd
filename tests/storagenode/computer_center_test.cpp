/*
 * These tests check the archive ComputerCenter against a mock Kafka broker. The ComputerCenter
 * builds a twelve-member scan record and publishes it to a Kafka topic. Each test builds a
 * ComputerCenter from a map of ip, port, enable and topic, and fills the scan state through
 * setters or public fields. It then calls send2tarel through the send helper, so the printed line
 * can be compared with the record read back from the broker. Other tests cover which metadata keys
 * feed the record, what new_scan clears, how broker failures come out as exceptions, the separate
 * send2posk message, and the order of names from get_filename_in_dir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "kel/archive/computer_center.hpp"
#include "kel/json.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

using kel::List;
using kel::Map;
using kel::Value;
using kel::archive::ComputerCenter;
using namespace std::chrono_literals;

namespace {

// Points the configuration at the mock broker. enable is passed through unchanged so tests can
// probe which values count as on, and topic defaults to the one the mocks are started with.
Value conf_for(const kel_test::KafkaMock& kafka, Value enable, const std::string& topic = "daq") {
    return Map{{"ip", kafka.host()}, {"port", kafka.port()}, {"enable", std::move(enable)}, {"topic", topic}, {"mod", "0775"}};
}

// send2tarel with its printed line captured.
std::string send(ComputerCenter& cc) {
    testing::internal::CaptureStdout();
    try {
        cc.send2tarel();
    } catch (...) {
        // The capture is closed before rethrowing, so a later CaptureStdout in the same test does
        // not start while one is still open.
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

// beamtimeId comes from proposal_information, and sampleName and sampleDesc come from
// sample_information. The non-ASCII sample name checks the JSON escaping.
const Value metadata = Map{
    {"proposal_information", Map{{"beamtimeId", "bt-42"}, {"title", "Kristalle"}}},
    {"sample_information", Map{{"samplename", "Probe ä"}, {"holder", 3}}},
};

}  // namespace

// Only a boolean true or a number equal to one turns sending on. Text "true", 0, 2 and a list
// holding true print nothing and produce nothing.
TEST(ComputerCenter, SendsOnlyWhenEnableEqualsTrue) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    struct Case {
        const char* name;
        Value enable;
        bool sends;
    };
    const Case cases[] = {
        {"absent", Value(), false}, {"false", false, false}, {"text true", "true", false}, {"zero", 0, false},
        {"two", 2, false},          {"list", List{true}, false}, {"true", true, true},     {"one", 1, true},
        {"one point zero", 1.0, true},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComputerCenter cc(conf_for(kafka, c.enable));
        // The scan id is the count of sends so far, so each produced record carries a distinct id.
        cc.set_scan_id(sent);
        std::string printed = send(cc);
        EXPECT_EQ(!printed.empty(), c.sends) << printed;
        if (c.sends) ++sent;
    }
    // The broker count must equal the cases that printed: three here (true, 1 and 1.0).
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "daq"), sent);
}

TEST(ComputerCenter, TheRecordIsTheTwelveMembersInOrder) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    ComputerCenter cc(conf_for(kafka, true));
    cc.startTime = "2024-05-01 12:30:45";
    cc.endTime = "2024-05-01 12:31:02";
    cc.set_metadata(metadata);
    cc.set_filedir("/data/run");
    cc.set_filenamelist(List{"a.h5", "b.h5"});
    cc.set_scan_id(7);
    cc.set_CTType("dark");
    cc.set_identify("id-1");
    std::string printed = send(cc);

    const std::string expected =
        R"({"tag": "daq", "sampleName": "Probe \u00e4", "sampleDesc": {"samplename": "Probe \u00e4", "holder": 3}, )"
        R"("scanId": 7, "beamtimeId": "bt-42", "DIR": "/data/run", "fileList": ["/data/run/a.h5", "/data/run/b.h5"], )"
        R"("dataFormat": "", "startTime": "2024-05-01 12:30:45", "endTime": "2024-05-01 12:31:02", )"
        R"("scientificMetadata": null, "status": "stop"})";
    auto records = kel_test::consume(kafka.bootstrap(), "daq", 1);
    EXPECT_EQ(records.at(0), expected);
    // The printed line has two spaces between the colon and the JSON, and ends in a newline.
    EXPECT_EQ(printed, "send metadata to computer center:  " + expected + "\n");
}

TEST(ComputerCenter, SampleAndBeamtimeValuesFollowTheMetadataGiven) {
    struct Case {
        const char* name;
        Value metadata;
        Value sampleName, beamtimeId, sampleDesc;
    };
    // Before any metadata, sampleName and beamtimeId are the text "None". Once a metadata map is
    // given, missing keys turn them into empty text. sampleDesc is the whole sample_information
    // map even when it lacks samplename.
    const Case cases[] = {
        {"never given", Value(), "None", "None", Value()},
        {"no proposal or sample", Map{{"x", 1}}, "", "", Value()},
        {"proposal without beamtimeId", Map{{"proposal_information", Map{}}}, "", "", Value()},
        {"sample without samplename", Map{{"sample_information", Map{{"a", 1}}}}, "", "", Map{{"a", 1}}},
        {"both", metadata, "Probe ä", "bt-42", metadata.at("sample_information")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty configuration is enough here because record() only builds the map and never
        // sends.
        ComputerCenter cc(Map{});
        cc.set_metadata(c.metadata);
        cc.set_metadata(Value());  // null changes nothing
        Value r = cc.record();
        EXPECT_EQ(r.at("sampleName"), c.sampleName);
        EXPECT_EQ(r.at("beamtimeId"), c.beamtimeId);
        EXPECT_EQ(r.at("sampleDesc"), c.sampleDesc);
    }
}

TEST(ComputerCenter, ANewScanForgetsWhatThePreviousScanGave) {
    ComputerCenter cc(Map{});
    cc.set_metadata(metadata);
    cc.set_filedir("/data/old");
    cc.set_filenamelist(List{"old.h5"});
    cc.set_scan_id(3);
    cc.set_CTType(0);
    cc.set_identify("x");
    cc.endTime = "2024-05-01 12:31:02";
    cc.startTime = "2024-05-01 13:00:00";  // the next scan's start, set before the file set is built
    // new_scan clears the scan id, DIR, fileList, the metadata-derived values, endTime, CTType and
    // identify. startTime is kept, which is why it is set beforehand.
    cc.new_scan();
    EXPECT_EQ(kel::dumps_json(cc.record()),
              R"({"tag": "daq", "sampleName": "None", "sampleDesc": null, "scanId": null, "beamtimeId": "None", )"
              R"("DIR": null, "fileList": [], "dataFormat": "", "startTime": "2024-05-01 13:00:00", "endTime": null, )"
              R"("scientificMetadata": null, "status": "stop"})");
    EXPECT_TRUE(cc.CTType.is_null());
    EXPECT_TRUE(cc.identify.is_null());
}

TEST(ComputerCenter, ABrokerThatIsDownOrRefusesGivesAReportedFailure) {
    {
        // Nothing listens on a free port, so the send must end in kel::kafka::Error rather than
        // printing.
        ComputerCenter cc(Map{{"ip", "127.0.0.1"}, {"port", kel_test::free_port()}, {"enable", true}, {"topic", "daq"}}, 1500ms);
        EXPECT_THROW(send(cc), kel::kafka::Error);
    }
    // The mock accepts the connection but refuses the produce request, so the error comes from the
    // broker and no record is stored.
    kel_test::KafkaMock kafka({"--topic", "daq", "--refuse-produce", "1"});
    ComputerCenter cc(conf_for(kafka, true));
    EXPECT_THROW(send(cc), kel::kafka::Error);
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "daq"), 0);
    // Without ip and port the construction succeeds, and the missing values only surface as
    // kel::TypeError when sending.
    ComputerCenter no_host(Map{{"enable", true}, {"topic", "daq"}});
    EXPECT_THROW(send(no_host), kel::TypeError);
}

TEST(ComputerCenter, TheImageMetadataMessageGoesToItsOwnTarget) {
    kel_test::KafkaMock kafka({"--topic", "Fenwy1"});
    // A default PoskTarget carries its own topic, so only brokers has to be pointed at the mock.
    kel::archive::PoskTarget target;
    EXPECT_EQ(target.topic, "Fenwy1");
    target.brokers = kafka.bootstrap();
    kel::archive::send2posk("id-9", 1, "/data/run/a_000001.h5", "/entry/data/data", target);
    auto records = kel_test::consume(kafka.bootstrap(), "Fenwy1", 1);
    // send2posk tags the message scan_stop and passes identify, image_key and both paths through.
    // beamtimeID is empty and index is null.
    EXPECT_EQ(records.at(0),
              R"({"tag": "scan_stop", "identify": "id-9", "image_key": 1, "filepath": "/data/run/a_000001.h5", )"
              R"("datasetpath": "/entry/data/data", "beamtimeID": "", "index": null})");
}

TEST(ComputerCenter, FileNamesInAFolderTreeComeTopFolderFirst) {
    kel_test::TempDir dir;
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_EQ(kel::archive::get_filename_in_dir((dir / "missing").string()), List{});
    std::filesystem::create_directories(dir / "top" / "sub" / "deep");
    for (const char* f : {"top/a.txt", "top/b.h5", "top/sub/c.h5", "top/sub/deep/d.h5"}) kel_test::write_file(dir / f, "x");
    // The link leads to sub, yet its files are not listed again, so the count stays at four.
    std::filesystem::create_directory_symlink(dir / "top" / "sub", dir / "top" / "link");
    List names = kel::archive::get_filename_in_dir((dir / "top").string());
    ASSERT_EQ(names.size(), 4u);
    // Only base names come back. Files of the top folder come first in no fixed order, then each
    // deeper level.
    EXPECT_EQ((std::set<std::string>{names[0].as_text(), names[1].as_text()}), (std::set<std::string>{"a.txt", "b.h5"}));
    EXPECT_EQ(names[2], Value("c.h5"));
    EXPECT_EQ(names[3], Value("d.h5"));
}
