// PanelNode_fx in panel_host: a scan stored into HDF5 and reported to Kafka
// with the names of the files really written, the file mode, a repeated stop,
// stops, starts and collects that find no stored scan (a collect after the
// stop among them), and commands while a
// record waits for a broker that does not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "gui_rig.hpp"
#include "kel/h5/file.hpp"
#include "kel/json.hpp"
#include "kel_test/kafka.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/scoped_env.hpp"
#include "kel_test/time_factor.hpp"

using namespace gui_test;
namespace fs = std::filesystem;
namespace h5 = kel::h5;

namespace {

// Parses JSON text into a message Value, so the tests can write records literally.
Value rec(const std::string& json) { return kel::loads_json(json); }

// Builds the host's YAML settings: storage on, with one file entry whose directory is the test's
// own data folder. The computer_center text is appended at the top level after the fly datasets.
// Passing an empty file_entry_keys drops the filename line, which the failed-start test uses. The
// fly layout expects data1 as a 3x2 array of '<u4', so three collects of two values each fill it.
std::string settings(const Home& home, const std::string& computer_center, const std::string& file_entry_keys =
                                                                               "      filename: scan.h5\n") {
    return "storage:\n  enable: true\n  files:\n    file1:\n" + file_entry_keys +
           "      directorypath: " + home.path("data") + "\n"
           "      time_suffix: true\n"
           "      fly:\n"
           "        start:\n          energy: {datasetname: /entry/start/energy}\n"
           "        key2dataset:\n          data1: {datasetname: /entry/data/data1, shape: [3, 2], dtype: '<u4'}\n"
           "        stop:\n          time: {datasetname: /entry/stop/time}\n" +
           computer_center;
}

// The GUI's scan start: frame_count 3 matches the first dimension of data1's shape. The store
// folder is set at run time because each Home has its own paths. beamtimeId is later read back
// from /entry/user/beamtimeId, and samplename from the Kafka record's sampleName.
Value gui_scan_start(const Home& home) {
    Value command = rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly", "filepath_store_filename": "s.h5",
        "metadata_generator": {"proposal_information": {"beamtimeId": "BT-9"}, "sample_information": {"samplename": "quartz", "t": 1}},
        "extra": "e"})");
    command["filepath_store_dir"] = home.path("out");
    return command;
}

// One frame's collect: collect(k) carries data1 [k, k+1]. The fixed index 5 lets a test check that
// a sender's own index reaches the result unchanged.
Value collect(int k) {
    return Map{{"type", "detector_scan_collect"}, {"index", 5}, {"data1", List{k, k + 1}}};
}

}  // namespace

TEST(PanelNodeFx, StoresTheScanAndReportsTheFileReallyWrittenOnce) {
    kel_test::KafkaMock kafka({"--topic", "scans"});
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: true\n  ip: 127.0.0.1\n  port: " +
                                  std::to_string(kafka.port()) + "\n  topic: scans\n  mod: '0o640'\n"));
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);

    gui.send(gui_scan_start(home));
    EXPECT_EQ(gui.reply(), "gui_scan_start_ok");
    gui.send(rec(R"({"type": "detector_scan_start", "scan_id": 42, "energy": 8.5})"));
    for (int k = 0; k < 3; ++k) gui.send(collect(k));
    gui.send(rec(R"({"type": "detector_scan_stop"})"));
    EXPECT_EQ(gui.reply(), "detector_scan_stop_ok");
    // Six results, in order: gui_scan_start, detector_scan_start, three collects,
    // detector_scan_stop; so results[1] is the detector start and results[5] the stop.
    const auto results = host.wait_results(6);
    ASSERT_EQ(results.size(), 6u) << host.proc.out();

    // The file on disk carries the time suffix; every report names it.
    std::vector<fs::path> written(fs::directory_iterator(home.path("out")), fs::directory_iterator{});
    // Exactly one file must appear in the commanded folder, so the lone entry is the file the node
    // wrote.
    ASSERT_EQ(written.size(), 1u);
    const std::string name = written[0].filename().string();
    // time_suffix changes the commanded s.h5, so the reports must carry the name on disk rather
    // than the commanded one.
    EXPECT_NE(name, "s.h5");

    // The detector start gets a text time stamp and the GUI start's scan_type and extra, but no
    // index of its own.
    const Value start = parsed(results[1]);
    EXPECT_TRUE(start.get("time").is_text()) << results[1];
    EXPECT_EQ(start.get("scan_type"), Value("fly"));
    EXPECT_EQ(start.get("extra"), Value("e"));
    EXPECT_FALSE(start.contains("index"));
    EXPECT_EQ(parsed(results[2]).get("index"), Value(5));  // the sender's own index passes
    // The stop report echoes the GUI start's folder and metadata, and gives the suffixed name in
    // filepath_store_filename.
    const Value stop = parsed(results[5]);
    EXPECT_EQ(stop.get("scan_id"), Value(42));
    EXPECT_EQ(stop.get("filepath_store_dir"), Value(home.path("out")));
    EXPECT_EQ(stop.get("filepath_store_filename"), Value(name));
    EXPECT_EQ(stop.get("metadata_generator").get("proposal_information").get("beamtimeId"), Value("BT-9"));

    // Reads the one record the node produced on topic scans; fileList holds the same suffixed
    // name.
    const Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "scans", 1).at(0));
    EXPECT_EQ(record.get("fileList"), Value(List{name}));
    EXPECT_EQ(record.get("DIR"), Value(home.path("out")));
    EXPECT_EQ(record.get("scanId"), Value(42));
    EXPECT_EQ(record.get("sampleName"), Value("quartz"));
    EXPECT_EQ(mode_of(written[0].string()), 0640u);

    {
        // Opened read-only inside its own block, so the handle is closed before the file is
        // chmod-ed and the scan stopped again.
        h5::File f(written[0].string(), h5::Mode::ReadOnly);
        const kel::NdArray data = h5::read(f.id(), "/entry/data/data1").as_array();
        EXPECT_EQ(data.shape(), (std::vector<std::size_t>{3, 2}));
        // Worked trace: collects k=0,1,2 give rows [0,1], [1,2], [2,3], so the 3x2 dataset
        // flattens to 0,1,1,2,2,3.
        EXPECT_EQ(data.to_vector<double>(), (std::vector<double>{0, 1, 1, 2, 2, 3}));
        EXPECT_EQ(h5::read(f.id(), "/entry/start/energy"), Value(8.5));
        EXPECT_TRUE(h5::exists(f.id(), "/entry/stop/time"));
        EXPECT_EQ(h5::read(f.id(), "/entry/user/beamtimeId"), Value("BT-9"));
    }

    // A second stop of the same scan is answered and stamped; nothing is closed,
    // sent or chmod-ed again.
    ASSERT_EQ(::chmod(written[0].c_str(), 0600), 0);
    // Sent after the detector stop has already ended the stored scan, so this stop finds the scan
    // closed.
    gui.send(rec(R"({"type": "gui_scan_stop"})"));
    EXPECT_EQ(gui.reply(), "gui_scan_stop_ok");
    // The seventh result is the second stop's record; it still carries the first scan's scan_type
    // and file name.
    const Value again = parsed(host.wait_results(7).at(6));
    EXPECT_EQ(again.get("scan_type"), Value("fly"));
    EXPECT_EQ(again.get("filepath_store_filename"), Value(name));
    // Still one record on the topic: the repeated stop produced none.
    EXPECT_EQ(kel_test::record_count(kafka.bootstrap(), "scans"), 1);
    // The mode set just before by hand is unchanged, so the repeated stop did not chmod the file
    // back to 0640.
    EXPECT_EQ(mode_of(written[0].string()), 0600u);
}

TEST(PanelNodeFx, ANameWithASubFolderIsReportedWithItUnderTheCommandedFolder) {
    kel_test::KafkaMock kafka({"--topic", "scans"});
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: true\n  ip: 127.0.0.1\n  port: " +
                                  std::to_string(kafka.port()) + "\n  topic: scans\n  mod: '0o640'\n"));
    // The sub folder is made before the host starts, so the commanded name's folder already
    // exists.
    fs::create_directories(home.path("out") + "/sub");
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);

    Value command = gui_scan_start(home);
    command["filepath_store_filename"] = "sub/s.h5";
    gui.send(command);
    EXPECT_EQ(gui.reply(), "gui_scan_start_ok");
    gui.send(rec(R"({"type": "detector_scan_start", "scan_id": 43})"));
    gui.send(collect(0));
    gui.send(rec(R"({"type": "detector_scan_stop"})"));
    EXPECT_EQ(gui.reply(), "detector_scan_stop_ok");
    // Four results: gui_scan_start, detector_scan_start, one collect, detector_scan_stop.
    const auto results = host.wait_results(4);
    ASSERT_EQ(results.size(), 4u) << host.proc.out();

    std::vector<fs::path> written(fs::directory_iterator(home.path("out") + "/sub"), fs::directory_iterator{});
    ASSERT_EQ(written.size(), 1u);
    // The report keeps the sub folder in the name, relative to the commanded folder, so the
    // expected name is rebuilt with its "sub/" prefix.
    const std::string name = "sub/" + written[0].filename().string();
    EXPECT_NE(name, "sub/s.h5") << "the time suffix is part of the name";

    const Value stop = parsed(results[3]);
    EXPECT_EQ(stop.get("filepath_store_dir"), Value(home.path("out")));
    EXPECT_EQ(stop.get("filepath_store_filename"), Value(name));
    const Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "scans", 1).at(0));
    EXPECT_EQ(record.get("DIR"), Value(home.path("out")));
    EXPECT_EQ(record.get("fileList"), Value(List{name}));
    // Joining DIR and the reported name must give the real file, so a consumer of the record can
    // find it.
    EXPECT_TRUE(fs::is_regular_file(record.get("DIR").as_text() + "/" + name)) << "the report names the file on disk";
}

TEST(PanelNodeFx, MessagesWithoutAStoredScanGetClearErrorsAndTheHostGoesOn) {
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: false\n"));
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);

    // Each row pairs a message with the kind of result expected for it: an "error: " text, the
    // text "null", or a record map. Every message yields exactly one result, in the order sent.
    const std::vector<std::pair<Value, std::string>> rows{
        {rec(R"({"type": "detector_scan_stop"})"), "record"},  // before any gui_scan_start
        {rec(R"({"type": "detector_scan_start"})"), "error"},
        {rec(R"({"type": "detector_scan_collect", "data1": [1, 2]})"), "error"},
        {rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly"})"), "record"},
        {rec(R"({"type": "gui_scan_stop"})"), "record"},  // no detector start since
        {rec(R"({"type": "gui_scan_start", "scan_type": "fly"})"), "error"},  // no frame_count: no reply
        {rec(R"({"type": "detector_scan_start"})"), "record"},
        {rec(R"({"type": "detector_scan_start"})"), "error"},  // the same storage object again
        {rec(R"({"type": "hello"})"), "null"},
        {rec(R"({"type": "detector_scan_stop"})"), "record"},
        {rec(R"({"type": "detector_scan_collect", "data1": [1, 2]})"), "error"},  // after the scan's stop
        {rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly"})"), "record"},
        {rec(R"({"type": "detector_scan_collect", "data1": [1, 2]})"), "error"},  // before the scan's start
    };
    // All messages go out before any result is awaited, so a failing message must not stop the
    // host from handling the ones behind it.
    for (const auto& [message, kind] : rows) gui.send(message);
    const auto results = host.wait_results(rows.size());
    ASSERT_EQ(results.size(), rows.size()) << host.proc.out();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string& kind = rows[i].second;
        if (kind == "error") EXPECT_TRUE(results[i].starts_with("error: ")) << i << ": " << results[i];
        else if (kind == "null") EXPECT_EQ(results[i], "null") << i;
        else EXPECT_TRUE(parsed(results[i]).is_map()) << i << ": " << results[i];
    }
    // Row 1: a detector start with no gui_scan_start before it has no storage object to open.
    EXPECT_NE(results[1].find("no storage object"), std::string::npos) << results[1];
    // Row 7: a second detector start after row 6 finds the storage object opened already.
    EXPECT_NE(results[7].find("opened already"), std::string::npos) << results[7];
    // Row 10: a collect after row 9's stop is refused, and the error names what the next scan
    // needs.
    EXPECT_EQ(results[10], "error: detector_scan_collect after the scan's stop: not stored; the next scan needs its "
                           "gui_scan_start and detector_scan_start");
    // Row 12: after row 11's fresh gui_scan_start, a collect that comes before any detector start
    // is refused.
    EXPECT_EQ(results[12], "error: detector_scan_collect before the scan's detector_scan_start: not stored");
    // Row 0, a stop before any start, still gets a record with a time stamp, but no scan_type.
    const Value first_stop = parsed(results[0]);
    EXPECT_EQ(first_stop.get("scan_type"), Value());
    EXPECT_TRUE(first_stop.get("time").is_text());
    // With the computer centre off, the stop of row 9 gets scan_type but no
    // filepath_store_filename.
    const Value last_stop = parsed(results[9]);
    EXPECT_EQ(last_stop.get("scan_type"), Value("fly"));
    EXPECT_FALSE(last_stop.contains("filepath_store_filename"));  // computing centre off

    // Only five rows are answered: the stops of rows 0, 4 and 9, and the gui_scan_starts of rows 3
    // and 11. Row 5, which lacks frame_count, gets no reply, and detector starts and collects get
    // none either.
    std::vector<std::string> replies;
    // value_or keeps a missing reply as visible text instead of ending the test at the first gap.
    for (int i = 0; i < 5; ++i) replies.push_back(gui.reply().value_or("(none)"));
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_TRUE(replies[0].starts_with("detector_scan_stop_error: ")) << replies[0];
    EXPECT_EQ(replies[1], "gui_scan_start_ok");
    // a GUI giving up a prepared scan: nothing was started, nothing failed
    EXPECT_EQ(replies[2], "gui_scan_stop_ok");
    EXPECT_EQ(replies[3], "detector_scan_stop_ok");
    EXPECT_EQ(replies[4], "gui_scan_start_ok");
    // No sixth reply is waiting, which confirms the refused gui_scan_start of row 5 stayed
    // unanswered.
    EXPECT_FALSE(gui.reply(0ms));
}

TEST(PanelNodeFx, AStopAfterAFailedStartReportsTheFailure) {
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: false\n", ""));  // file entry without filename
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);
    gui.send(rec(R"({"type": "gui_scan_start", "frame_count": 3, "scan_type": "fly"})"));
    gui.send(rec(R"({"type": "detector_scan_start"})"));
    gui.send(rec(R"({"type": "detector_scan_stop"})"));
    // Three results: the GUI start, the detector start, which fails because the file entry has no
    // filename, and the stop.
    const auto results = host.wait_results(3);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[1].starts_with("error: ")) << results[1];
    EXPECT_EQ(gui.reply(), "gui_scan_start_ok");
    const auto stop_reply = gui.reply();
    ASSERT_TRUE(stop_reply);
    // The stop is answered with an error that names the failed start, rather than ok.
    EXPECT_TRUE(stop_reply->starts_with("detector_scan_stop_error: the scan was never stored: its start failed")) << *stop_reply;
}

TEST(PanelNodeFx, WithStorageOffTheStopReportsTheCommandedFolderAndName) {
    kel_test::KafkaMock kafka({"--topic", "scans"});
    Home home;
    std::string yaml = settings(home, "computerCenter:\n  enable: true\n  ip: 127.0.0.1\n  port: " +
                                          std::to_string(kafka.port()) + "\n  topic: scans\n  mod: 420\n");
    // Only the first "enable: true" is replaced, and in this YAML that is the storage one; the
    // computer centre's stays true. The 12 is the length of "enable: true".
    yaml.replace(yaml.find("enable: true"), 12, "enable: false");
    home.write(yaml);
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);
    gui.send(gui_scan_start(home));
    gui.send(rec(R"({"type": "detector_scan_start", "scan_id": 3})"));
    gui.send(rec(R"({"type": "detector_scan_stop"})"));
    EXPECT_EQ(gui.reply(), "gui_scan_start_ok");
    EXPECT_EQ(gui.reply(), "detector_scan_stop_ok");
    const auto results = host.wait_results(3);
    ASSERT_EQ(results.size(), 3u);
    const Value stop = parsed(results[2]);
    EXPECT_EQ(stop.get("filepath_store_dir"), Value(home.path("out")));
    // With storage off, the stop reports the commanded name unchanged: there is no file, so no
    // time suffix.
    EXPECT_EQ(stop.get("filepath_store_filename"), Value("s.h5"));
    EXPECT_TRUE(fs::is_directory(home.path("out")));
    EXPECT_TRUE(fs::is_empty(home.path("out")));  // nothing written, nothing to chmod
    const Value record = kel::loads_json(kel_test::consume(kafka.bootstrap(), "scans", 1).at(0));
    // The Kafka record is still sent, and it names the commanded file.
    EXPECT_EQ(record.get("fileList"), Value(List{"s.h5"}));
    EXPECT_EQ(record.get("scanId"), Value(3));
}

TEST(PanelNodeFx, RecordsOfAReplacedScanOrOfARunOverAGivenUpConnectionAreDroppedAndNeverStoredWithTheNewer) {
    // One case of records arriving after their scan was replaced: the steps to send, the replies
    // each of the two peers must get, and the stderr warning expected.
    struct Row {
        const char* name;
        std::vector<PeerStep> steps;  // in the order they are sent
        std::vector<std::vector<std::string>> replies;  // of each peer
        std::string warning;
    };
    // Built per Home because the commands hold that Home's folders.
    const auto rows = [&](Home& home) {
        // The newer scan stores into out2, so that folder must end up holding only the newer
        // scan's file.
        Value second = gui_scan_start(home);
        second["filepath_store_dir"] = home.path("out2");
        const Value stop1 = rec(R"({"type": "detector_scan_stop", "scan_id": 1})");
        return std::vector<Row>{
            {"a newer scan",
             {{0, gui_scan_start(home)}, {0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "energy": 1.5})")},
              {0, of_scan(collect(0), 1)}, {0, of_scan(collect(1), 1)}, {0, second},
              {0, rec(R"({"type": "detector_scan_start", "scan_id": 2, "energy": 2.5})")},
              // what a sender that gave the node up still had on its way, among the newer scan's records
              {0, of_scan(collect(7), 1), false}, {0, of_scan(collect(0), 2)}, {0, of_scan(collect(1), 2)},
              {0, stop1, false}, {0, of_scan(collect(2), 2)},
              {0, rec(R"({"type": "detector_scan_stop", "scan_id": 2})")}},
             {{"gui_scan_start_ok", "gui_scan_start_ok",
               "detector_scan_stop_error: scan 1 was replaced by a newer start: nothing stored", "detector_scan_stop_ok"},
              {}},
             "PanelNode_fx: scan 1 was replaced by the start of scan 2: 2 records of it that came after were dropped, "
             "none mixed into a newer scan"},
            {"the same scan run again over a new connection",
             {{0, gui_scan_start(home)}, {0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "energy": 1.5})")},
              {0, of_scan(collect(0), 1)}, {1, second},
              {1, rec(R"({"type": "detector_scan_start", "scan_id": 1, "energy": 2.5})")},
              // what the given-up connection still held, among the new run's records
              {0, of_scan(collect(7), 1), false}, {1, of_scan(collect(0), 1)}, {1, of_scan(collect(1), 1)},
              {0, stop1, false}, {1, of_scan(collect(2), 1)}, {1, stop1}},
             {{"gui_scan_start_ok", "detector_scan_stop_error: scan 1 was replaced by a newer start: nothing stored"},
              {"gui_scan_start_ok", "detector_scan_stop_ok"}},
             "PanelNode_fx: scan 1 was replaced by a new run of it (a start over another connection): 2 records of it "
             "that came after were dropped, none mixed into the new run"},
        };
    };
    // Each case gets a fresh Home and host, so nothing from the first case is left to leak into
    // the second.
    for (std::size_t r = 0; r < 2; ++r) {
        Home home;
        home.write(settings(home, "computerCenter:\n  enable: false\n"));
        const Row row = rows(home)[r];
        SCOPED_TRACE(row.name);
        Host host(home, library("PanelNode_fx"));
        // The expected reply counts per peer come from the row itself; in the first case peer 1
        // expects none.
        EXPECT_EQ(send_from_two_peers(host, home.gui_port, row.steps, {row.replies[0].size(), row.replies[1].size()}),
                  row.replies);
        std::vector<fs::path> written(fs::directory_iterator(home.path("out2")), fs::directory_iterator{});
        ASSERT_EQ(written.size(), 1u);
        h5::File f(written[0].string(), h5::Mode::ReadOnly);
        // Scan 2's collects 0, 1 and 2 give 0,1,1,2,2,3; the stray collect(7) of scan 1 would have
        // added 7,8.
        EXPECT_EQ(h5::read(f.id(), "/entry/data/data1").as_array().to_vector<double>(),
                  (std::vector<double>{0, 1, 1, 2, 2, 3}))
            << "only the newer scan's collects";
        // The energy comes from the newer detector start (2.5), not the replaced one (1.5).
        EXPECT_EQ(h5::read(f.id(), "/entry/start/energy"), Value(2.5));
        // The two dropped records counted in the warning are the stray collect(7) and stop1.
        EXPECT_TRUE(host.proc.wait_for_error(row.warning, 15s)) << host.proc.err();
    }
}

// A record of the open scan over another connection than its start (the
// sender's connection was cut and made anew): the scan is stored as received
// but its stop is answered with a failure naming the cut, never ok.
TEST(PanelNodeFx, AScanWhoseRecordsCameOverTwoConnectionsIsAnsweredWithAFailure) {
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: false\n"));
    Host host(home, library("PanelNode_fx"));
    // collect(1) of scan 1 comes from peer 1, while the scan's start and stop come from peer 0.
    const std::vector<PeerStep> steps = {
        {0, gui_scan_start(home)}, {0, rec(R"({"type": "detector_scan_start", "scan_id": 1, "energy": 1.5})")},
        {0, of_scan(collect(0), 1)}, {1, of_scan(collect(1), 1)}, {0, rec(R"({"type": "detector_scan_stop", "scan_id": 1})")}};
    // Only peer 0 expects replies: the start's ok and the stop's failure.
    const auto replies = send_from_two_peers(host, home.gui_port, steps, {2, 0});
    ASSERT_EQ(replies[0].size(), 2u);
    EXPECT_EQ(replies[0][0], "gui_scan_start_ok");
    // rfind with position 0 checks that the reply starts with the given text.
    EXPECT_EQ(replies[0][1].rfind("detector_scan_stop_error: scan ", 0), 0u) << replies[0][1];
    EXPECT_NE(replies[0][1].find("is not whole: its records came over more than one connection"), std::string::npos)
        << replies[0][1];
    std::vector<fs::path> written(fs::directory_iterator(home.path("out")), fs::directory_iterator{});
    ASSERT_EQ(written.size(), 1u);
    h5::File f(written[0].string(), h5::Mode::ReadOnly);
    // Only two frames were collected, so the dataset holds four values, peer 0's row before peer
    // 1's.
    EXPECT_EQ(h5::read(f.id(), "/entry/data/data1").as_array().to_vector<double>(), (std::vector<double>{0, 1, 1, 2}))
        << "both collects, in the order received";
    EXPECT_TRUE(host.proc.wait_for_error(
        "PanelNode_fx: scan 1: a detector_scan_collect of it came over another connection than its start", 15s))
        << host.proc.err();
}

namespace {

using Broker = kel_test::TestBroker::Kind;
// How a case ends: by SIGTERM, by resuming the paused broker, or by letting the delivery wait run
// out.
enum class Ending { Sigterm, BrokerResumed, WaitRunsOut };

// One case of a record waiting for its broker.
struct KafkaWaitRow {
    const char* name;
    Broker broker;
    std::string wait_ms;  // KEL_KAFKA_TIMEOUT_MS: far beyond the test, or short enough to run out
    Ending ending;
};

// Parameterised over KafkaWaitRow; each instance is named after its row.
class PanelNodeFxKafkaWait : public ::testing::TestWithParam<KafkaWaitRow> {};

}  // namespace

// A scan record that waits for a broker that does not answer (nothing listens
// at its address, or the broker is paused) holds no command: the next
// gui_scan_start is answered and a second scan stored meanwhile. The record's
// failure reaches the host as the failure of a later call. SIGTERM closes the
// node: its close gives the records on their way one exit bound, so a live
// broker gets the record of a stop that came right before, and a silent one
// costs the bound; what is left is given up in one ERROR that counts it.
TEST_P(PanelNodeFxKafkaWait, CommandsAreAnsweredWhileARecordWaitsForItsBroker) {
    const KafkaWaitRow& row = GetParam();
    // Set before the host starts, so the host runs with this delivery wait.
    kel_test::ScopedEnv wait("KEL_KAFKA_TIMEOUT_MS", row.wait_ms);
    kel_test::TestBroker broker(row.broker, "scans");
    const std::string bootstrap = broker.bootstrap();
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: true\n  ip: 127.0.0.1\n  port: " +
                                  bootstrap.substr(bootstrap.rfind(':') + 1) + "\n  topic: scans\n  mod: '0o640'\n"));
    Host host(home, library("PanelNode_fx"));
    Peer gui(home.gui_port);

    // A long wait cannot end before the test ends it: what is answered was
    // answered while the record waited.
    const bool long_wait = row.ending != Ending::WaitRunsOut && row.broker != Broker::Live;
    // When the first record's wait cannot end on its own, a second scan shows that commands are
    // still answered meanwhile. A live broker or a 1000 ms wait gets just one scan.
    const int scans = long_wait ? 2 : 1;
    for (int scan = 1; scan <= scans; ++scan) {
        gui.send(gui_scan_start(home));
        ASSERT_EQ(gui.reply(), "gui_scan_start_ok") << "scan " << scan << "\n" << host.proc.out();
        gui.send(Map{{"type", "detector_scan_start"}, {"scan_id", scan}});
        gui.send(collect(0));
        gui.send(rec(R"({"type": "detector_scan_stop"})"));
        ASSERT_EQ(gui.reply(), "detector_scan_stop_ok") << "scan " << scan << "\n" << host.proc.out();
    }
    // Four results per scan: the GUI start, the detector start, one collect and the stop.
    host.wait_results(4 * scans);

    // The failure text both the wait-runs-out and the exit checks look for.
    const std::string failure = "record for topic scans at " + bootstrap + " not delivered";
    if (row.ending == Ending::WaitRunsOut) {
        // With a 1000 ms wait the record fails on its own, and the failure shows up as an error
        // result on the output.
        EXPECT_TRUE(host.proc.wait_for_output("error: " + failure + ": Local: Message timed out", 60s))
            << host.proc.out() << host.proc.err();
    }
    if (row.ending == Ending::BrokerResumed) {
        // Resuming lets both waiting records through before SIGTERM is sent.
        broker.resume();
        // One producer per record: the two arrive in either order.
        std::vector<std::int64_t> ids;
        for (const std::string& r : kel_test::consume(bootstrap, "scans", 2))
            ids.push_back(kel::loads_json(r).get("scanId").as_int());
        // Sorted because each record has its own producer, so the order in which they arrive is
        // not fixed.
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));
    }
    ::kill(host.proc.pid(), SIGTERM);
    // Far sooner than the record's wait: the end does not wait for the broker.
    EXPECT_EQ(host.proc.wait(kel_test::scaled(20s)), 0) << host.proc.out() << host.proc.err();
    // Both streams are searched together, since the counting line and the ran-out message may go
    // to either.
    const std::string log = host.proc.out() + host.proc.err();
    // Only a silent broker leaves records at exit. The single "not delivered" is the counting
    // line, so no separate per-record failure is printed.
    if (row.ending == Ending::Sigterm && row.broker != Broker::Live) {
        EXPECT_EQ(kel_test::occurrences(log, "not delivered"), 1u) << log;
        // For example, with two waiting scans the line reads "2 records not delivered: the exit's
        // bound".
        const std::string line = std::to_string(scans) + " records not delivered: the exit's bound";
        EXPECT_EQ(kel_test::occurrences(log, line), 1u) << log;
        // The search starts at the counting line, so the ran-out message naming the broker must
        // come after it.
        EXPECT_NE(log.find(") ran out: record for topic scans at " + bootstrap, log.find(line)), std::string::npos)
            << log;
    }
    // When the broker took the records, nothing may be reported as undelivered.
    if (row.ending == Ending::BrokerResumed || row.broker == Broker::Live) {
        EXPECT_EQ(kel_test::occurrences(log, "not delivered"), 0u) << log;
    }
    if (row.broker == Broker::Live) {
        // With a live broker scans is 1, so the record of the stop sent just before SIGTERM must
        // be on the topic.
        EXPECT_EQ(kel_test::record_count(bootstrap, "scans"), scans) << "the record of the last stop arrived";
    }
}

// Only the WaitRunsOut row uses a wait short enough to end within the test; the others use 600000
// ms so that only the test can end them.
INSTANTIATE_TEST_SUITE_P(
    PanelNodeFx, PanelNodeFxKafkaWait,
    ::testing::Values(KafkaWaitRow{"NoBrokerSigterm", Broker::None, "600000", Ending::Sigterm},
                      KafkaWaitRow{"PausedBrokerSigterm", Broker::Paused, "600000", Ending::Sigterm},
                      KafkaWaitRow{"LiveBrokerSigtermRightAfterTheStop", Broker::Live, "600000", Ending::Sigterm},
                      KafkaWaitRow{"PausedBrokerResumed", Broker::Paused, "600000", Ending::BrokerResumed},
                      KafkaWaitRow{"NoBrokerWaitRunsOut", Broker::None, "1000", Ending::WaitRunsOut}),
    [](const ::testing::TestParamInfo<KafkaWaitRow>& info) { return std::string(info.param.name); });

// While scan 1 is open, 20 other peers reach the node one after the other,
// each over a connection of its own, with a message that is no scan record.
// Other peers' connections, however many, never make the scan's records
// look cut: its stop is answered ok.
TEST(PanelNodeFx, OtherPeersBesideAnOpenScanLeaveItWhole) {
    // The number of extra peers, each of which connects over a connection of its own.
    constexpr int kPeers = 20;
    Home home;
    home.write(settings(home, "computerCenter:\n  enable: false\n"));
    Host host(home, library("PanelNode_fx"));
    Peer node(home.gui_port);
    node.send(gui_scan_start(home));
    node.send(rec(R"({"type": "detector_scan_start", "scan_id": 1, "energy": 1.5})"));
    node.send(of_scan(collect(0), 1));
    // Waiting for these three results makes sure the scan is open before the other peers connect.
    ASSERT_EQ(host.wait_results(3).size(), 3u) << host.proc.out();
    // The other peers connect and send their messages between the scan's first and second collect.
    ASSERT_TRUE(send_from_other_peers(host, home.gui_port, kPeers, 3)) << host.proc.out();
    node.send(of_scan(collect(1), 1));
    node.send(rec(R"({"type": "detector_scan_stop", "scan_id": 1})"));
    // The first reply still belongs to this peer's gui_scan_start, because replies come in order
    // on its one connection.
    EXPECT_EQ(node.reply(), "gui_scan_start_ok");
    EXPECT_EQ(node.reply(), "detector_scan_stop_ok") << host.proc.err();
    // No cut-connection warning appears, because the other peers' connections were not counted
    // against the scan.
    EXPECT_EQ(host.proc.err().find("came over another connection"), std::string::npos) << host.proc.err();
}
