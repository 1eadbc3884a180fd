// A file name used again by a later sweep, against the writer simulator in
// its own process: a file left before the sweep started is not the sweep's,
// and a reader holding a file open never keeps a writer from making it anew.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kel/swmr/file_clock.hpp"
#include "kel/swmr/swmr_count_multi.hpp"
#include "kel/swmr/swmr_reader_multi.hpp"
#include "kel_test/act_on_first_wait.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/swmr_pattern.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::NdArray;
using kel::Value;
using kel::swmr::FileTime;
using kel::swmr::ThreadStopFlag;
using kel_test::ActOnFirstWait;
using kel_test::ChildProcess;

namespace {

std::unique_ptr<ChildProcess> writer(const std::string& path, int count, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-f", path + ":/data:2x2:<u2", "-c", std::to_string(count)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(kel_test::bin("swmr_writer"), args);
}

// Writes `count` frames from `first` into `path` and waits for the writer's end.
void write_scan(const std::string& path, int count, int first, bool replace) {
    std::vector<std::string> extra{"--first-frame", std::to_string(first)};
    if (replace) extra.push_back("--replace");
    auto w = writer(path, count, extra);
    ASSERT_EQ(w->wait(60s), 0) << w->err();
}

// The moment a sweep starts, once the file clock has moved past the file's
// last change (what a sweep requested after a finished scan sees).
FileTime sweep_start_after(const std::string& path) {
    const auto changed = kel::swmr::last_change(path);
    EXPECT_TRUE(changed);
    while (kel::swmr::file_clock_now() <= *changed) std::this_thread::sleep_for(1ms);
    return kel::swmr::file_clock_now();
}

// The first array of what a reader handed out: SWMRReaderMulti gives a list
// of arrays, SWMRCountMulti a pair [name, doc].
struct ReaderKind {
    const char* name;
    std::function<Value(const std::string& path, int count, FileTime since, const kel::swmr::StopFlag& flag)> read;
};
void PrintTo(const ReaderKind& k, std::ostream* os) { *os << k.name; }

const ReaderKind kReaderMulti{"SWMRReaderMulti", [](const std::string& path, int count, FileTime since,
                                                     const kel::swmr::StopFlag& flag) {
                                  kel::swmr::SWMRReaderMulti r(List{List{path, "/data", 0, count, count}}, 1ms, since);
                                  Value batch = r.read_chunks_event(flag);
                                  r.close();
                                  return batch.is_null() ? batch : batch.at(0);
                              }};
const ReaderKind kCountMulti{"SWMRCountMulti", [](const std::string& path, int count, FileTime since,
                                                   const kel::swmr::StopFlag& flag) {
                                 kel::swmr::SWMRCountMulti r(List{List{path, "/data", 3, List{count, 2, 2}, "<u2"}},
                                                             count, 1ms, kel::swmr::kDefaultNoProgress, since);
                                 Value batch = r.recv_event(flag, count);
                                 r.close();
                                 return batch.is_null() ? batch : batch.at(1).at("data1");
                             }};

class StaleFile : public ::testing::TestWithParam<ReaderKind> {};

}  // namespace

// Scan 1 wrote P; the next sweep names P again and the detector rewrites it
// a moment later: the reader hands out the new scan's frames, never the old.
TEST_P(StaleFile, ReadsTheFileWrittenAnewNotTheOneLeftBefore) {
    kel_test::TempDir dir;
    const std::string path = (dir / "p.h5").string();
    write_scan(path, 3, 0, false);
    const FileTime since = sweep_start_after(path);
    std::unique_ptr<ChildProcess> rewriter;
    ActOnFirstWait flag([&] { rewriter = writer(path, 3, {"--replace", "--first-frame", "100"}); });
    Value got = GetParam().read(path, 3, since, flag);
    ASSERT_TRUE(flag.acted()) << "the old file was taken at the first look";
    ASSERT_FALSE(got.is_null());
    const NdArray& a = got.as_array();
    ASSERT_EQ(a.shape().at(0), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(NdArray(a.dtype(), {2, 2}, a.buffer().slice(i * 8, 8)), kel_test::swmr_frame(0, 100 + i, "<u2", {2, 2}))
            << "frame " << i;
    }
    EXPECT_EQ(rewriter->wait(60s), 0) << rewriter->err();
}

INSTANTIATE_TEST_SUITE_P(Swmr, StaleFile, ::testing::Values(kReaderMulti, kCountMulti),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader takes no file lock: while it holds a file open, an exclusive lock
// on it is free, and a writer making the file anew succeeds.
TEST(SwmrFileLock, AReaderHoldingTheFileLeavesItsCreationToTheWriter) {
    kel_test::TempDir dir;
    const std::string path = (dir / "p.h5").string();
    write_scan(path, 2, 0, false);
    kel::swmr::SWMRReaderMulti reader(List{List{path, "/data", 0, 2, 2}}, 1ms);
    ThreadStopFlag flag;
    ASSERT_FALSE(reader.read_chunks_event(flag).is_null()) << "the reader holds the file open";

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the reader holds a lock on the file";
    ::close(fd);

    auto rewriter = writer(path, 2, {"--replace"});
    EXPECT_EQ(rewriter->wait(60s), 0) << rewriter->err();
    EXPECT_TRUE(rewriter->out().find("swmr_writer ready") != std::string::npos) << rewriter->err();
    reader.close();
}
