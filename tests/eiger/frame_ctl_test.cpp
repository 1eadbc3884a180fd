/*
 * Tests the detector-control functions against EigerSim, a simulated detector HTTP server that
 * records every request and can refuse, cut, stall or rewrite the reply of a chosen path.
 * eiger_init writes configuration values. download1 reads two filewriter settings. kel_eiger_daq
 * reads name_pattern and nimages_per_file, then fetches the master file and the data files into a
 * local folder, using .part temporary names until each file is complete. folder_size and
 * eiger_record walk that folder, and both leave out the temporary file of a series download. Every
 * test builds its own Detector, so no requests or files carry over between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "kel/eiger/frame_ctl.hpp"
#include "kel/eiger/metadata_record.hpp"
#include "kel/json.hpp"
#include "kel_test/eiger_sim.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/tempdir.hpp"

using kel::Map;
using kel::Value;
using kel_test::EigerSim;
namespace fs = std::filesystem;

namespace {

// Short bounds so that a stalled detector fails quickly.
const kel::eiger::HttpSettings quick{5, 1, 2};

// Keeps request order, so tests can compare the exact sequence of GET paths.
std::vector<std::string> paths_of(const std::vector<EigerSim::Request>& requests, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        if (r.method == method) out.push_back(r.path);
    }
    return out;
}

// Lists only the folder's direct entries, sorted. The list is empty when the folder does not
// exist, which lets tests assert that a download never created it.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The simulator serves files from "detector", and downloads go to "local". Nothing here creates
// "local", so tests can check whether the code under test made it.
struct Detector {
    kel_test::TempDir dir;
    EigerSim sim{(dir / "detector").string()};
    fs::path local = dir / "local";
};

}  // namespace

// Argument order is address, version, filewriter mode, stream mode, format, compression, header
// appendix, image appendix. The six PUTs follow a fixed table order. Each body wraps its value as
// {"value": ...} with no Content-Type header: the Map appendix goes out as a JSON object and the
// empty image appendix as "".
TEST(EigerInit, SixWritesInTableOrderWithValueBodiesAndNoFormType) {
    Detector d;
    kel::eiger::eiger_init(d.sim.address(), "1.8.0", "enabled", "enabled", "cbor", false, Map{{"scan", 7}}, "");
    const auto requests = d.sim.requests();
    ASSERT_EQ(requests.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"/filewriter/api/1.8.0/config/mode", R"({"value": "enabled"})"},
        {"/filewriter/api/1.8.0/config/compression_enabled", R"({"value": false})"},
        {"/stream/api/1.8.0/config/mode", R"({"value": "enabled"})"},
        {"/stream/api/1.8.0/config/format", R"({"value": "cbor"})"},
        {"/stream/api/1.8.0/config/header_appendix", R"({"value": {"scan": 7}})"},
        {"/stream/api/1.8.0/config/image_appendix", R"({"value": ""})"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, "PUT");
        EXPECT_EQ(requests[i].path, expected[i].first);
        EXPECT_EQ(requests[i].body, expected[i].second);
        EXPECT_FALSE(requests[i].has_content_type);
    }
    // The simulator stored the value, so the write was accepted and not only sent.
    EXPECT_EQ(d.sim.config("filewriter", "compression_enabled"), Value(false));
}

// With only the address given, compression defaults to true (request 1) and the header appendix to
// "" (request 4).
TEST(EigerInit, DefaultsWriteCompressionTrueAndEmptyAppendices) {
    Detector d;
    kel::eiger::eiger_init(d.sim.address());
    const auto requests = d.sim.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].body, R"({"value": true})");
    EXPECT_EQ(requests[4].body, R"({"value": ""})");
}

// A refused write does not stop the sequence. All six writes are made, then one DetectorError
// names each refused parameter with its status and leaves out the accepted ones.
TEST(EigerInit, RefusedWritesAreAllMadeAndThenReportedByName) {
    Detector d;
    d.sim.fail_path("/filewriter/api/1.8.0/config/compression_enabled", 400);
    d.sim.fail_path("/stream/api/1.8.0/config/format", 500);
    try {
        kel::eiger::eiger_init(d.sim.address());
        ADD_FAILURE() << "refused writes were not reported";
    } catch (const kel::eiger::DetectorError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("compression_enabled answered with status 400"), std::string::npos) << text;
        EXPECT_NE(text.find("format answered with status 500"), std::string::npos) << text;
        EXPECT_EQ(text.find("config/mode"), std::string::npos) << text;
    }
    EXPECT_EQ(d.sim.requests().size(), 6u);
}

// With nothing listening on a free port, the failed connection surfaces as HttpError, not
// DetectorError, at the first write. quick keeps the attempt short.
TEST(EigerInit, AnUnreachableDetectorFailsAtTheFirstWrite) {
    EXPECT_THROW(kel::eiger::eiger_init("127.0.0.1:" + std::to_string(kel_test::free_port()), "1.8.0", "enabled",
                                        "enabled", "cbor", true, "", "", quick),
                 kel::eiger::HttpError);
}

// download1 GETs name_pattern and then nimages_per_file, printing each name followed by the raw
// JSON reply. When name_pattern answers with non-JSON, it throws DetectorError before printing
// anything. The second call therefore adds just one GET: 2 + 1 = 3.
TEST(Download1, PrintsBothRepliesAndStopsAtANonJsonReply) {
    Detector d;
    testing::internal::CaptureStdout();
    kel::eiger::download1(d.sim.address(), "1.8.0", 99, 5);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "name_pattern {\"value\": \"series_$id\", \"access_mode\": \"rw\"}\n"
                       "nimages_per_file {\"value\": 100, \"access_mode\": \"rw\"}\n");

    d.sim.reply_body("/filewriter/api/1.8.0/config/name_pattern", "<html>busy</html>");
    testing::internal::CaptureStdout();
    EXPECT_THROW(kel::eiger::download1(d.sim.address()), kel::eiger::DetectorError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(paths_of(d.sim.requests(), "GET").size(), 3u);
}

// The simulator's nimages_per_file is 100, so the data-file count is the image count rounded up:
// 250 → 3, 200 → 2, 50 → 1. Zero or negative counts fetch only the master. Names come from
// name_pattern with every $id replaced by the series id: "scan_$id_of_$id" with 7 gives
// "scan_7_of_7".
TEST(SeriesDownload, FetchesTheMasterAndEveryDataFileInOrder) {
    struct Case {
        std::int64_t images;
        std::vector<std::string> data_files;
    };
    const Case cases[] = {
        {250, {"_data_000001.h5", "_data_000002.h5", "_data_000003.h5"}},
        {200, {"_data_000001.h5", "_data_000002.h5"}},
        {50, {"_data_000001.h5"}},
        {0, {}},
        {-5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.images);
        Detector d;
        d.sim.set_config("filewriter", "name_pattern", "scan_$id_of_$id");
        // The detector always holds a series of at least one image. The zero and negative cases
        // thus show that the count passed in, not the files present, decides what is fetched.
        d.sim.write_series(7, std::max<std::int64_t>(c.images, 1));
        testing::internal::CaptureStdout();
        kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", c.images, 7, d.local.string(), quick);
        const std::string printed = testing::internal::GetCapturedStdout();

        std::vector<std::string> expected_paths = {"/filewriter/api/1.8.0/config/name_pattern",
                                                   "/filewriter/api/1.8.0/config/nimages_per_file",
                                                   "/data/scan_7_of_7_master.h5"};
        std::vector<std::string> expected_files = {"scan_7_of_7_master.h5"};
        for (const auto& f : c.data_files) {
            expected_paths.push_back("/data/scan_7_of_7" + f);
            expected_files.push_back("scan_7_of_7" + f);
        }
        EXPECT_EQ(paths_of(d.sim.requests(), "GET"), expected_paths);
        // names_in sorts, so the expected names are sorted too, while GET paths are compared in
        // fetch order.
        std::sort(expected_files.begin(), expected_files.end());
        EXPECT_EQ(names_in(d.local), expected_files);
        for (const auto& f : expected_files) {
            EXPECT_EQ(kel_test::read_file(d.local / f), kel_test::read_file(fs::path(d.dir / "detector") / f)) << f;
        }
        // The report gives the image count, the folder, the size in G with two decimals, the
        // seconds, and the throughput, which the pattern also accepts as inf.
        const std::regex report("kel data acquisition:" + std::to_string(c.images) + " images into directory: " +
                                d.local.string() + R"( \d+\.\d\dG \d+\.\d\d (\d+\.\d\d|inf)\n)");
        EXPECT_TRUE(std::regex_match(printed, report)) << printed;
    }
}

// 500 images give data files 1 to 5. File 3 answers 404, so no GET goes past it and no report is
// printed. The master and files 1 and 2 stay, and the local file already named like file 3 keeps
// its contents.
TEST(SeriesDownload, AnErrorStatusStopsTheSeriesAndLeavesWhatCameBefore) {
    Detector d;
    d.sim.write_series(1, 500);
    d.sim.fail_path("/data/series_1_data_000003.h5", 404);
    kel_test::write_file(d.local / "series_1_data_000003.h5", "kept");  // an earlier file is not touched
    testing::internal::CaptureStdout();
    EXPECT_THROW(kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 500, 1, d.local.string(), quick),
                 kel::eiger::DetectorError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(names_in(d.local), (std::vector<std::string>{"series_1_data_000001.h5", "series_1_data_000002.h5",
                                                           "series_1_data_000003.h5", "series_1_master.h5"}));
    EXPECT_EQ(kel_test::read_file(d.local / "series_1_data_000003.h5"), "kept");
    EXPECT_EQ(paths_of(d.sim.requests(), "GET").back(), "/data/series_1_data_000003.h5");
}

// A body that ends early (cut after 100 bytes) or stays below the low-speed limit (stalled after 1
// byte) raises HttpError. File 2 never appears under its final name and its .part file is gone.
// The master and file 1, finished before it, remain.
TEST(SeriesDownload, ACutOrStalledBodyNeverAppearsUnderItsFinalNameAndLeavesNoPartialFile) {
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "stalled" : "cut");
        Detector d;
        d.sim.write_series(2, 150);
        const std::string path = "/data/series_2_data_000002.h5";
        const std::size_t sent = stall ? 1 : 100;  // a stall below the low-speed limit from the start
        if (stall) {
            d.sim.stall_body(path, sent);
        } else {
            d.sim.cut_body(path, sent);
        }
        testing::internal::CaptureStdout();
        EXPECT_THROW(kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 150, 2, d.local.string(), quick),
                     kel::eiger::HttpError);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(names_in(d.local), (std::vector<std::string>{"series_2_data_000001.h5", "series_2_master.h5"}))
            << "neither the final name nor the partial file of the failed download";
    }
}

// Series 2 is cut at its second data file, and a .part left from outside is added. Series 3 (250
// images, so a master and 3 data files) then downloads whole. folder_size and eiger_record's
// fileList count only the six complete files: series 2's master and file 1, plus series 3's four.
TEST(SeriesDownload, PartialFilesCountInNeitherTheSizeNorTheFileListOfALaterSeries) {
    Detector d;
    d.sim.write_series(2, 150);
    d.sim.write_series(3, 250);
    d.sim.cut_body("/data/series_2_data_000002.h5", 100);
    testing::internal::CaptureStdout();
    EXPECT_THROW(kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 150, 2, d.local.string(), quick),
                 kel::eiger::HttpError);
    testing::internal::GetCapturedStdout();
    // A download ended from outside (a killed process) may still leave one behind.
    kel_test::write_file(d.local / "series_1_data_000001.h5.part", std::string(4096, 'x'));

    testing::internal::CaptureStdout();
    kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 250, 3, d.local.string(), quick);
    testing::internal::GetCapturedStdout();

    std::uintmax_t complete_bytes = 0;
    std::vector<std::string> complete;
    for (const std::string& name : names_in(d.local)) {
        if (name.ends_with(".part")) continue;
        complete.push_back((d.local / name).string());
        complete_bytes += fs::file_size(d.local / name);
    }
    EXPECT_EQ(complete.size(), 2u + 4u) << "series 2 up to the cut, series 3 whole";
    // The 4096-byte leftover and series 2's .part, if any, add nothing to the size.
    EXPECT_EQ(kel::eiger::folder_size(d.local.string()), complete_bytes);
    const Value record = kel::eiger::eiger_record(Map{{"scan_id", 3}}, d.local.string());
    std::vector<std::string> listed;
    for (const Value& f : record.at("fileList").as_list()) listed.push_back(f.as_text());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, complete);
}

// Each unusable reply raises DetectorError before the local folder exists. name_pattern must be
// text without a folder part, a NUL or "..", and must not be ".." itself. nimages_per_file must be
// a positive integer. Each reply must be JSON with a value member.
TEST(SeriesDownload, UnusableConfigurationFailsBeforeTheFolderIsMade) {
    struct Case {
        const char* name;
        const char* parameter;
        Value value;
        std::optional<std::string> raw;
    };
    const Case cases[] = {
        {"pattern escaping the folder", "name_pattern", "../../etc/x_$id", {}},
        {"pattern with a folder", "name_pattern", "sub/x", {}},
        {"pattern with NUL", "name_pattern", std::string("x\0y", 3), {}},
        {"pattern of two dots", "name_pattern", "..", {}},
        {"pattern not a text", "name_pattern", 5, {}},
        {"zero images per file", "nimages_per_file", 0, {}},
        {"negative images per file", "nimages_per_file", -3, {}},
        {"images per file not a count", "nimages_per_file", "100", {}},
        {"reply without value", "nimages_per_file", Value(), R"({"val": 100})"},
        {"reply not JSON", "name_pattern", Value(), "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Detector d;
        if (c.raw) {
            d.sim.reply_body(std::string("/filewriter/api/1.8.0/config/") + c.parameter, *c.raw);
        } else {
            d.sim.set_config("filewriter", c.parameter, c.value);
        }
        EXPECT_THROW(kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 10, 1, d.local.string(), quick),
                     kel::eiger::DetectorError);
        EXPECT_FALSE(fs::exists(d.local));
        // Checks stop early: a bad name_pattern is found after the first GET, a bad
        // nimages_per_file after the second, and no file is requested.
        EXPECT_EQ(paths_of(d.sim.requests(), "GET").size(), std::string(c.parameter) == "name_pattern" ? 1u : 2u);
    }
}

// The 503 status is not an error here, because the reply still holds a value. With one image, data
// file 000001 is fetched.
TEST(SeriesDownload, AnErrorStatusWithAValueIsUsedLikeSuccess) {
    Detector d;
    d.sim.write_series(3, 1);
    d.sim.fail_path("/filewriter/api/1.8.0/config/nimages_per_file", 503);
    testing::internal::CaptureStdout();
    kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 1, 3, d.local.string(), quick);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(d.local / "series_3_data_000001.h5"));
}

// 10 (a/one) + 5 (a/b/two) + 10 (link_to_one, counted at its target's size) = 25. The dangling
// link is skipped and link_to_a is not followed, which would have made 40.
TEST(FolderSize, CountsEverythingBelowAndSkipsDanglingLinks) {
    kel_test::TempDir dir;
    fs::create_directories(dir / "a" / "b");
    kel_test::write_file(dir / "a" / "one", std::string(10, 'x'));
    kel_test::write_file(dir / "a" / "b" / "two", std::string(5, 'x'));
    fs::create_symlink(dir / "a" / "one", dir / "link_to_one");
    fs::create_symlink(dir / "missing", dir / "dangling");
    fs::create_directory_symlink(dir / "a", dir / "link_to_a");
    EXPECT_EQ(kel::eiger::folder_size(dir.str()), 25u);
}

// Left out: a non-empty prefix followed by _master.h5.part, or by _data_ plus six or more digits
// (seven in 1000000) and .h5.part, in any subfolder. Counted: an empty prefix, five digits, a
// letter among the digits, a doubled or longer suffix, upper case.
TEST(FolderSize, LeavesOutOnlyTheTemporaryFileOfASeriesDownload) {
    struct Case {
        const char* name;
        bool counted;
    };
    const Case cases[] = {
        {"series_1_master.h5.part", false},
        {"series_1_data_000001.h5.part", false},
        {"series_1_data_1000000.h5.part", false},
        {"x_data_123456.h5.part", false},
        {"series_1_master.h5", true},
        {"series_1_data_000001.h5", true},
        {"notes.part", true},
        {".part", true},
        {"scan.h5.part", true},
        {"_master.h5.part", true},
        {"_data_000001.h5.part", true},
        {"series_1_data_00001.h5.part", true},
        {"series_1_data_0000a1.h5.part", true},
        {"series_1_data_000001.h5.part.part", true},
        {"series_1_master.h5.partial", true},
        {"series_1_master.h5.PART", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kel_test::TempDir dir;
        kel_test::write_file(dir / "kept", std::string(7, 'x'));
        fs::create_directories(dir / "sub");
        kel_test::write_file(dir / "sub" / c.name, std::string(100, 'x'));
        // 107 is the 7 bytes of "kept" plus the 100 of the test file; 7 when the test file is left
        // out.
        EXPECT_EQ(kel::eiger::folder_size(dir.str()), c.counted ? 107u : 7u);
        const Value record = kel::eiger::eiger_record(Map{{"scan_id", 1}}, dir.str());
        EXPECT_EQ(record.at("fileList").size(), c.counted ? 2u : 1u) << "the file list agrees with the size";
    }
}

// 3 << 29 bytes is 1.5 × 2^30, printed as 1.50G; 1.50 over 3.00 seconds gives 0.50.
TEST(SeriesDownload, TheReportLineShowsSizeTimeAndThroughput) {
    EXPECT_EQ(kel::eiger::report_line(100, "out", std::uintmax_t{3} << 29, 3.0),
              "kel data acquisition:100 images into directory: out 1.50G 3.00 0.50");
}

// get_streamed takes a URL, a callback on a long (here always true) and a sink for body pieces. A
// 300-image data file arrives in more than one piece, none above 8192 bytes, and matches the
// detector's file in total.
TEST(HttpClient, BodiesArriveInPiecesOfAtMost8192Bytes) {
    Detector d;
    d.sim.write_series(4, 300);
    kel::eiger::HttpClient http;
    std::string body;
    std::size_t largest = 0, pieces = 0;
    const long status = http.get_streamed(
        "http://" + d.sim.address() + "/data/series_4_data_000001.h5", [](long) { return true; },
        [&](const char* data, std::size_t n) {
            body.append(data, n);
            largest = std::max(largest, n);
            ++pieces;
        });
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, kel_test::read_file(d.dir / "detector" / "series_4_data_000001.h5"));
    EXPECT_GT(pieces, 1u);
    EXPECT_LE(largest, 8192u);
}

// The older local master stays under its name until the new download is complete, then is
// replaced. No .part file remains.
TEST(SeriesDownload, ALocalFileOfTheSameNameIsReplacedOnlyWhenItsDownloadIsComplete) {
    Detector d;
    d.sim.write_series(5, 10);
    kel_test::write_file(d.local / "series_5_master.h5", "an older master file, longer than nothing");
    testing::internal::CaptureStdout();
    kel::eiger::kel_eiger_daq(d.sim.address(), "1.8.0", 10, 5, d.local.string(), quick);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(kel_test::read_file(d.local / "series_5_master.h5"),
              kel_test::read_file(d.dir / "detector" / "series_5_master.h5"));
    EXPECT_FALSE(fs::exists(d.local / "series_5_master.h5.part"));
}
