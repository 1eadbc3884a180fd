/*
 * Tests send_metadata_to_computer against a mock Kafka broker. It must publish one JSON record
 * built from a scan's named values, print that record to stdout and take samplename out of the
 * caller's map. A broker that is down or refuses the record must raise kafka::Error and log
 * exactly one ERROR line, and a configuration without ip or topic must raise TypeError before
 * anything is sent. without_end_time neutralises the run-dependent end time so whole records can
 * be compared, conf_for points a configuration at the mock broker, and ErrorLog counts ERROR
 * records on a named logger while it lives.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "kel/centerfeed.hpp"
#include "kel/json.hpp"
#include "kel/kafka_send.hpp"
#include "kel/logging.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/ports.hpp"

using kel::List;
using kel::Map;
using kel::Value;
using namespace std::chrono_literals;

namespace {

// The endTime member of a record's JSON text, replaced by a fixed mark once its form is checked.
std::string without_end_time(const std::string& json) {
    const std::string key = R"("endTime": ")";
    const std::size_t at = json.find(key);
    // The 19 time characters must lie wholly inside the text. If they do not, the failure is
    // recorded and the text is returned unchanged, so the caller's comparison shows what arrived.
    if (at == std::string::npos || at + key.size() + 19 >= json.size()) {
        ADD_FAILURE() << "no endTime in " << json;
        return json;
    }
    const std::string time = json.substr(at + key.size(), 19);
    // Position by position, a 'd' in the pattern demands an ASCII digit and any other character
    // must match exactly, so a time with a 'T' separator or a missing seconds field fails here.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(time[i])) != 0 : time[i] == shape[i];
        EXPECT_TRUE(ok) << "endTime " << time;
    }
    // The whole time is swapped for a single "T", which is why every expected record in these
    // tests carries "endTime": "T".
    return json.substr(0, at + key.size()) + "T" + json.substr(at + key.size() + 19);
}

Value conf_for(const kel_test::KafkaMock& kafka, const std::string& topic) {
    // Only ip, port and topic vary between tests; enable and mod are passed the same way to every
    // send that uses this helper.
    return Map{{"ip", kafka.host()}, {"port", kafka.port()}, {"enable", false}, {"topic", topic}, {"mod", 0775}};
}

// The handler lambda captures this, so the destructor must remove it from the logger before the
// object goes away. The mutex lets count() read lines_ while the handler appends from whatever
// thread logs.
class ErrorLog {
public:
    explicit ErrorLog(const std::string& logger) : logger_(logger) {
        handler_ = std::make_shared<kel::logging::CallbackHandler>([this](const kel::logging::LogRecord& r) {
            std::lock_guard lock(mutex_);
            // Only records at ERROR or above are kept, so informational output from the sender
            // does not affect the counts the tests check.
            if (r.levelno >= kel::logging::ERROR) lines_.push_back(r.msg);
        });
        kel::logging::getLogger(logger_).add_handler(handler_);
    }
    ~ErrorLog() { kel::logging::getLogger(logger_).remove_handler(handler_); }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    std::string logger_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::shared_ptr<kel::logging::CallbackHandler> handler_;
};

}  // namespace

TEST(MetadataSender, SendsTheTenMemberRecordAndTakesSamplenameOutOfTheCallersRecord) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    // samplename sits two levels down, under metadata_generator and sample_information. The sender
    // lifts it into sampleName and leaves the rest of that map as sampleDesc.
    Value named = Map{
        {"type", "detector_scan_stop"},
        {"scan_id", 12},
        {"filepath_store_dir", "/data/beamtime"},
        {"filepath_store_filename", "scan_0012.h5"},
        {"metadata_generator", Map{{"proposal_information", Map{{"beamtimeId", "bt-7"}, {"pi", "Grün"}}},
                                   {"sample_information", Map{{"samplename", "Zeolith β"}, {"mass", 1.5}}}}},
    };
    // The sender prints the record it sends, and the printed line is later compared byte for byte
    // with the record consumed from the topic.
    testing::internal::CaptureStdout();
    kel::send_metadata_to_computer(conf_for(kafka, "daq"), named);
    std::string printed = testing::internal::GetCapturedStdout();

    const std::string expected =
        R"({"tag": "daq", "sampleName": "Zeolith \u03b2", "sampleDesc": {"mass": 1.5}, "scanId": 12, )"
        R"("beamtimeId": "bt-7", "DIR": "/data/beamtime", "fileList": ["scan_0012.h5"], "dataFormat": "", )"
        R"("endTime": "T", "scientificMetadata": {"type": "detector_scan_stop", "scan_id": 12, )"
        R"("filepath_store_dir": "/data/beamtime", "filepath_store_filename": "scan_0012.h5", )"
        R"("metadata_generator": {"proposal_information": {"beamtimeId": "bt-7", "pi": "Gr\u00fcn"}, )"
        R"("sample_information": {"mass": 1.5}}}})";
    auto records = kel_test::consume(kafka.bootstrap(), "daq", 1);
    EXPECT_EQ(without_end_time(records.at(0)), expected);
    // The printed line has two spaces between the colon and the JSON text, and it ends with a
    // newline.
    EXPECT_EQ(printed, "send metadata to computer center:  " + records.at(0) + "\n");
    // named was passed by reference, so this shows the sender changed the caller's own map rather
    // than a copy.
    EXPECT_FALSE(named.at("metadata_generator").at("sample_information").contains("samplename"));
    // A second record on the topic would mean the send produced more than once.
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "daq"), 1);
}

TEST(MetadataSender, AbsentNamedValuesGiveNulls) {
    kel_test::KafkaMock kafka({"--topic", "daq"});
    struct Case {
        const char* name;
        Value named;
        std::string expected;
    };
    // Even the empty record still carries fileList as a one-element list holding null, and
    // dataFormat as an empty string.
    const Case cases[] = {
        {"nothing", Map{},
         R"({"tag": "daq", "sampleName": null, "sampleDesc": null, "scanId": null, "beamtimeId": null, "DIR": null, )"
         R"("fileList": [null], "dataFormat": "", "endTime": "T", "scientificMetadata": {}})"},
        {"metadata without sample or proposal", Map{{"metadata_generator", Map{{"other", 1}}}, {"scan_id", -1}},
         R"({"tag": "daq", "sampleName": null, "sampleDesc": null, "scanId": -1, "beamtimeId": null, "DIR": null, )"
         R"("fileList": [null], "dataFormat": "", "endTime": "T", )"
         R"("scientificMetadata": {"metadata_generator": {"other": 1}, "scan_id": -1}})"},
        {"sample without samplename", Map{{"metadata_generator", Map{{"sample_information", Map{{"a", "x"}}}}}},
         R"({"tag": "daq", "sampleName": null, "sampleDesc": {"a": "x"}, "scanId": null, "beamtimeId": null, )"
         R"("DIR": null, "fileList": [null], "dataFormat": "", "endTime": "T", )"
         R"("scientificMetadata": {"metadata_generator": {"sample_information": {"a": "x"}}}})"},
    };
    for (const auto& c : cases) {
        Value named = c.named;
        // Stdout is captured only to keep the printed records out of the test output; its text is
        // discarded.
        testing::internal::CaptureStdout();
        kel::send_metadata_to_computer(conf_for(kafka, "daq"), named);
        testing::internal::GetCapturedStdout();
    }
    // All cases go to one topic on one broker and are consumed in order, so records[i] belongs to
    // cases[i].
    auto records = kel_test::consume(kafka.bootstrap(), "daq", std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(without_end_time(records[i]), cases[i].expected);
    }
}

TEST(MetadataSender, ABrokerThatIsDownGivesABoundedReportedFailure) {
    // free_port gives a port with no broker behind it, so the connection cannot succeed.
    Value conf = Map{{"ip", "127.0.0.1"}, {"port", kel_test::free_port()}, {"topic", "daq"}};
    Value named = Map{{"scan_id", 1}};
    ErrorLog errors("kel.kafka");
    testing::internal::CaptureStdout();
    // The 1500 ms argument bounds how long the sender waits before it throws.
    EXPECT_THROW(kel::send_metadata_to_computer(conf, named, 1500ms), kel::kafka::Error);
    testing::internal::GetCapturedStdout();
    // The failure is both thrown and logged, and it is logged exactly once on kel.kafka.
    EXPECT_EQ(errors.count(), 1u);
}

TEST(MetadataSender, ARecordTheBrokersRefuseIsAReportedFailure) {
    // --refuse-produce makes the mock reject the produce request, so the broker is reachable but
    // the record is not stored.
    kel_test::KafkaMock kafka({"--topic", "daq", "--refuse-produce", "1"});
    Value named = Map{{"scan_id", 1}};
    ErrorLog errors("kel.kafka");
    testing::internal::CaptureStdout();
    EXPECT_THROW(kel::send_metadata_to_computer(conf_for(kafka, "daq"), named), kel::kafka::Error);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(errors.count(), 1u);
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "daq"), 0);
}

TEST(MetadataSender, AConfigurationWithoutHostOrTopicIsRefusedBeforeAnythingIsSent) {
    Value named = Map{};
    // Port 1 is never contacted: the missing ip here, and the missing topic on the next line, are
    // caught while the configuration is read.
    EXPECT_THROW(kel::send_metadata_to_computer(Map{{"port", 1}, {"topic", "t"}}, named), kel::TypeError);
    EXPECT_THROW(kel::send_metadata_to_computer(Map{{"ip", "127.0.0.1"}, {"port", 1}}, named), kel::TypeError);
}
