// SWMRReaderMulti against the writer simulator in its own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kel/swmr/swmr_reader_multi.hpp"
#include "kel_test/act_on_first_wait.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/swmr_pattern.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::NdArray;
using kel::Value;
using kel::swmr::SWMRReaderMulti;
using kel::swmr::ThreadStopFlag;
using kel_test::ActOnFirstWait;
using kel_test::ChildProcess;

namespace {

// One dataset for the writer to make: `shape` is the writer's text form such as "3x4", and `dims`
// is the same frame shape as numbers, used to build the expected frames, so the two must agree.
struct FileSpec {
    std::string dataset, shape, dtype;
    std::vector<std::size_t> dims;
};

// Builds one writer -f argument, e.g. "/tmp/f0.h5:/data:2x2:<u2".
std::string spec_of(const std::string& path, const FileSpec& f) { return path + ":" + f.dataset + ":" + f.shape + ":" + f.dtype; }

// Starts swmr_writer on every file given, each taking `count` frames; `extra` adds options such as
// --hold-after or --zero-first, and callers wait on the child's output or exit.
std::unique_ptr<ChildProcess> writer(const std::vector<std::string>& files, int count, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-f"};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"-c", std::to_string(count)});
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(kel_test::bin("swmr_writer"), args);
}

// Position 2 is 0 in every entry built here; RefusesMalformedEntries shows which other shapes of
// entry are refused.
Value entry(const std::string& path, const std::string& dataset, int count, int batch) {
    return List{path, dataset, 0, count, batch};
}

// Frame i of array `a` (first axis).
NdArray frame(const NdArray& a, std::size_t i) {
    // Bytes per frame are the total over the first axis: a 3x2x2 <u2 batch holds 24 bytes, so 8
    // per frame and frame 1 is bytes 8 to 16.
    std::size_t bytes = a.nbytes() / a.shape()[0];
    std::vector<std::size_t> shape(a.shape().begin() + 1, a.shape().end());
    return NdArray(a.dtype(), shape, a.buffer().slice(i * bytes, bytes));
}

}  // namespace

// `hold` is the frame count after which the writer pauses until SIGUSR1.
struct FollowCase {
    const char* name;
    int count, batch, hold;
    std::vector<FileSpec> files;
};

class FollowTable : public ::testing::TestWithParam<FollowCase> {};

// The reader follows files while they grow (the writer pauses part-way) and
// hands out exactly the frames written, `batch` at a time, the last batch short.
TEST_P(FollowTable, HandsOutEveryFrameAsWritten) {
    const FollowCase& c = GetParam();
    kel_test::TempDir dir;
    std::vector<std::string> specs;
    List entries;
    // Each file gets its own name f<k>.h5 with the same count and batch, so specs and entries stay
    // in step by index k.
    for (std::size_t k = 0; k < c.files.size(); ++k) {
        std::string path = (dir / ("f" + std::to_string(k) + ".h5")).string();
        specs.push_back(spec_of(path, c.files[k]));
        entries.push_back(entry(path, c.files[k].dataset, c.count, c.batch));
    }
    auto w = writer(specs, c.count, {"--hold-after", std::to_string(c.hold)});
    // Waiting for the held message makes sure the first `hold` frames exist before the reader is
    // made.
    ASSERT_TRUE(w->wait_for_output("swmr_writer held", 20s)) << w->err();

    SWMRReaderMulti reader(entries);
    ThreadStopFlag flag;
    std::vector<std::size_t> sizes;
    std::vector<std::vector<NdArray>> got(c.files.size());
    std::size_t read = 0;
    bool released = false;
    for (;;) {
        // Signals the writer only when the next batch would reach past the held frames, so that
        // batch must wait for frames still being written. For batch1 (hold 2), reads with 0 and 1
        // frames done need no release; before the third, 2 + 1 > 2 sends SIGUSR1.
        if (!released && read + static_cast<std::size_t>(c.batch) > static_cast<std::size_t>(c.hold)) {
            kill(w->pid(), SIGUSR1);  // what follows is not written yet
            released = true;
        }
        Value batch = reader.read_chunks_event(flag);
        if (batch.is_null()) break;
        ASSERT_EQ(batch.size(), c.files.size());
        // Every file's array must share this first-axis length, so frames from all files come out
        // in step.
        std::size_t n = batch.at(0).as_array().shape()[0];
        sizes.push_back(n);
        for (std::size_t k = 0; k < c.files.size(); ++k) {
            const NdArray& a = batch.at(k).as_array();
            ASSERT_EQ(a.shape()[0], n);
            for (std::size_t i = 0; i < n; ++i) got[k].push_back(frame(a, i));
        }
        read += n;
    }
    // Ceiling division: short_last_batch gives (5 + 2 - 1) / 2 = 3 batches of 2, 2 and 1;
    // batch_beyond_count gives (3 + 10 - 1) / 10 = 1 batch of 3.
    std::size_t expect_batches = static_cast<std::size_t>((c.count + c.batch - 1) / c.batch);
    ASSERT_EQ(sizes.size(), expect_batches);
    // Every batch but the last must be full; the last holds whatever remains.
    for (std::size_t b = 0; b + 1 < sizes.size(); ++b) EXPECT_EQ(sizes[b], static_cast<std::size_t>(c.batch));
    for (std::size_t k = 0; k < c.files.size(); ++k) {
        ASSERT_EQ(got[k].size(), static_cast<std::size_t>(c.count));
        for (std::size_t i = 0; i < got[k].size(); ++i) {
            // swmr_frame(k, i, ...) is the pattern expected in frame i of file k, so both order
            // and content are checked.
            EXPECT_EQ(got[k][i], kel_test::swmr_frame(static_cast<int>(k), i, c.files[k].dtype, c.files[k].dims))
                << "file " << k << " frame " << i;
        }
    }
    // A further read after the end must still give null rather than block.
    EXPECT_TRUE(reader.read_chunks_event(flag).is_null()) << "nothing after the frame count";
    reader.close();
}

INSTANTIATE_TEST_SUITE_P(
    Swmr, FollowTable,
    ::testing::Values(
        FollowCase{"batch1", 4, 1, 2, {{"/entry/data", "3x4", "<u2", {3, 4}}}},
        FollowCase{"short_last_batch", 5, 2, 2, {{"/data", "2x2", "<u2", {2, 2}}}},
        FollowCase{"batch_beyond_count", 3, 10, 1, {{"/data", "2", "<f4", {2}}}},
        FollowCase{"two_files_other_shapes", 6, 3, 3,
                   {{"/entry/a", "4x4", "<u2", {4, 4}}, {"/entry/b", "2x3", "<i4", {2, 3}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwmrReader, WaitsForAFileMadeAfterTheReaderStarted) {
    kel_test::TempDir dir;
    std::string path = (dir / "late.h5").string();
    std::unique_ptr<ChildProcess> w;
    // The writer is started from inside the reader's first wait, so the file does not exist when
    // the reader first looks.
    ActOnFirstWait flag([&] { w = writer({path + ":/data:2x2:<u2"}, 2); });
    SWMRReaderMulti reader(List{entry(path, "/data", 2, 2)});
    Value batch = reader.read_chunks_event(flag);
    ASSERT_TRUE(flag.acted()) << "the file did not exist at the first look";
    ASSERT_FALSE(batch.is_null()) << w->err();
    EXPECT_EQ(frame(batch.at(0).as_array(), 1), kel_test::swmr_frame(0, 1, "<u2", {2, 2}));
}

TEST(SwmrReader, FirstFrameWaitSeesTheRewrittenFrame) {
    kel_test::TempDir dir;
    std::string path = (dir / "z.h5").string();
    // Holding after all 3 frames keeps frame 0 at zeros while the reader starts its wait.
    auto w = writer({path + ":/data:2x2:<u2"}, 3, {"--zero-first", "--hold-after", "3"});
    ASSERT_TRUE(w->wait_for_output("swmr_writer held 3", 20s)) << w->err();
    // Frame 0 is all zeros until the writer is told to go on.
    ActOnFirstWait flag([&] { kill(w->pid(), SIGUSR1); });
    SWMRReaderMulti reader(List{entry(path, "/data", 3, 3)});
    // Returns true only once frame 0 has data, which the flag's action brings about from inside
    // the first wait.
    ASSERT_TRUE(reader.waitFirstDataNotZero(flag));
    EXPECT_TRUE(flag.acted()) << "the zero frame was seen before the rewrite";
    Value batch = reader.read_chunks_event(flag);
    ASSERT_FALSE(batch.is_null());
    EXPECT_EQ(frame(batch.at(0).as_array(), 0), kel_test::swmr_frame(0, 0, "<u2", {2, 2}));
}

TEST(SwmrReader, EveryWaitEndsWhenTheFlagIsSet) {
    kel_test::TempDir dir;
    std::string missing = (dir / "never.h5").string();
    std::string stalled = (dir / "stalled.h5").string();
    auto w = writer({stalled + ":/data:2:<u2"}, 4, {"--zero-first", "--hold-after", "1"});
    ASSERT_TRUE(w->wait_for_output("swmr_writer held 1", 20s)) << w->err();

    // Each case pairs reader entries with the call that waits on them; the call gives true when it
    // got data.
    struct Wait {
        const char* what;
        std::function<bool(SWMRReaderMulti&, const ThreadStopFlag&)> call;
        Value entries;
    };
    // The missing file never appears; the stalled file stops after 1 frame, so a batch of 2 cannot
    // be filled and its frame 0 stays zero.
    std::vector<Wait> waits{
        {"missing file", [](auto& r, auto& f) { return !r.read_chunks_event(f).is_null(); },
         List{entry(missing, "/data", 4, 1)}},
        {"frames not yet written", [](auto& r, auto& f) { return !r.read_chunks_event(f).is_null(); },
         List{entry(stalled, "/data", 4, 2)}},
        {"zero first frame", [](auto& r, auto& f) { return r.waitFirstDataNotZero(f); },
         List{entry(stalled, "/data", 4, 1)}},
    };
    for (auto& wt : waits) {
        SCOPED_TRACE(wt.what);
        SWMRReaderMulti reader(wt.entries);
        ThreadStopFlag flag;
        // Set from another thread, so the wait is ended by the flag and not by data.
        std::thread setter([&] { flag.set(); });
        EXPECT_FALSE(wt.call(reader, flag));
        setter.join();
        // The flag stays set, so the next read must not wait at all.
        EXPECT_TRUE(reader.read_chunks_event(flag).is_null()) << "a set flag gives null at once";
    }
}

TEST(SwmrReader, RefusesMalformedEntries) {
    // In order: batch 0, a negative batch, only four fields, a dataset that is a number, and an
    // entry that is not a list.
    for (const Value& bad : {Value(List{"a.h5", "/d", 0, 5, 0}), Value(List{"a.h5", "/d", 0, 5, -3}),
                             Value(List{"a.h5", "/d", 0, 5}), Value(List{"a.h5", 7, 0, 5, 1}), Value("a.h5")}) {
        SCOPED_TRACE(kel::repr(bad));
        EXPECT_THROW(SWMRReaderMulti(List{bad}), std::invalid_argument);
    }
}

TEST(SwmrReader, NothingToReadGivesNullAndCloseIsIdempotent) {
    ThreadStopFlag flag;
    // An empty list names no files, so the first read already gives null.
    SWMRReaderMulti none(List{});
    EXPECT_TRUE(none.read_chunks_event(flag).is_null());
    // The path does not exist, yet the read must return at once instead of waiting for the file.
    SWMRReaderMulti zero(List{entry("/nonexistent/x.h5", "/d", 0, 1)});
    EXPECT_TRUE(zero.read_chunks_event(flag).is_null()) << "a frame count of 0 holds nothing to wait for";
    // A second close must neither throw nor fail.
    zero.close();
    zero.close();
}
