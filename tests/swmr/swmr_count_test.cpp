// SWMRCountMulti against the writer simulator in its own process.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "kel/swmr/swmr_count_multi.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/swmr_pattern.hpp"
#include "kel_test/tempdir.hpp"

using namespace std::chrono_literals;
using kel::List;
using kel::NdArray;
using kel::Value;
using kel::swmr::SWMRCountMulti;
using kel::swmr::ThreadStopFlag;
using kel_test::ChildProcess;

namespace {

// Two files: "<u4" frames of 2x3 and "<i4" frames of 4; `dims_field` goes to position 2.
struct Scan {
    kel_test::TempDir dir;
    std::string a = (dir / "a.h5").string(), b = (dir / "b.h5").string();
    Value filelist(int count, const std::string& dtype_a = "<u4", Value dims_field = 2) const {
        return List{List{a, "/entry/data", dims_field, List{count, 2, 3}, dtype_a},
                    List{b, "/fx/spectrum", 2, List{count, 4}, "int32"}};
    }
    std::unique_ptr<ChildProcess> writer(int count, std::vector<std::string> extra = {}) const {
        std::vector<std::string> args{"-f", a + ":/entry/data:2x3:<u4", b + ":/fx/spectrum:4:<i4", "-c",
                                      std::to_string(count)};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(kel_test::bin("swmr_writer"), args);
    }
};

NdArray frame(int file, std::size_t i) {
    return file == 0 ? kel_test::swmr_frame(0, i, "<u4", {2, 3}) : kel_test::swmr_frame(1, i, "<i4", {4});
}

// Frame i of a batch array.
NdArray slice(const NdArray& a, std::size_t i) {
    std::size_t bytes = a.nbytes() / a.shape()[0];
    return NdArray(a.dtype(), {a.shape().begin() + 1, a.shape().end()}, a.buffer().slice(i * bytes, bytes));
}

// Checks a batch pair and returns its frame count; `first` is the scan index of its first frame.
std::size_t check_batch(const Value& pair, std::size_t first) {
    EXPECT_EQ(pair.at(0), Value(List{"data1", "data2"}));
    const Value& doc = pair.at(1);
    const NdArray& d1 = doc.at("data1").as_array();
    const NdArray& d2 = doc.at("data2").as_array();
    EXPECT_EQ(d1.shape()[0], d2.shape()[0]);
    EXPECT_EQ(d1.dtype(), "<u4");
    EXPECT_EQ(d2.dtype(), "<i4");
    for (std::size_t i = 0; i < d1.shape()[0]; ++i) {
        EXPECT_EQ(slice(d1, i), frame(0, first + i)) << "frame " << first + i;
        EXPECT_EQ(slice(d2, i), frame(1, first + i)) << "frame " << first + i;
    }
    return d1.shape()[0];
}

}  // namespace

// Batches hold `batch` frames present in both files, the last one what is
// left; the files may appear after the reader was made, and the writer may
// be slower than the reader.
struct CountCase {
    const char* name;
    int count, batch, pace_ms;
    bool files_late;
    std::vector<std::size_t> sizes;
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }


class CountFollow : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountFollow, HandsOutEveryFrameInBatches) {
    const CountCase& p = GetParam();
    Scan scan;
    ThreadStopFlag event;
    std::unique_ptr<ChildProcess> w;
    if (!p.files_late) {
        w = scan.writer(p.count, {"--pace-ms", std::to_string(p.pace_ms)});
        ASSERT_TRUE(w->wait_for_output("swmr_writer ready", 20s)) << w->err();
    }
    SWMRCountMulti reader(scan.filelist(p.count), p.count, 1ms);
    if (p.files_late) w = scan.writer(p.count, {"--pace-ms", std::to_string(p.pace_ms)});
    ASSERT_TRUE(reader.waitFirstDataNotZero(event));
    std::vector<std::size_t> sizes;
    std::size_t seen = 0;
    while (true) {
        Value pair = reader.recv_event(event, p.batch);
        if (pair.is_null()) break;
        sizes.push_back(check_batch(pair, seen));
        seen += sizes.back();
    }
    EXPECT_EQ(sizes, p.sizes);
    EXPECT_TRUE(reader.recv_event(event, p.batch).is_null()) << "nothing after the count";
    reader.close();
    EXPECT_EQ(w->wait(30s), 0) << w->err();
}

INSTANTIATE_TEST_SUITE_P(Swmr, CountFollow,
                         ::testing::Values(CountCase{"batch10_of_25", 25, 10, 0, false, {10, 10, 5}},
                                           CountCase{"batch1_paced", 4, 1, 5, false, {1, 1, 1, 1}},
                                           CountCase{"files_appear_late", 7, 3, 2, true, {3, 3, 1}},
                                           CountCase{"batch_above_count", 3, 100, 0, false, {3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// recv(count) without an event: the same batches, and a writer that stops
// writing makes it give up after the no-progress bound instead of waiting for ever.
TEST(SwmrCount, RecvWithoutEventGivesUpWhenTheWriterStalls) {
    Scan scan;
    auto w = scan.writer(6, {"--hold-after", "4"});
    ASSERT_TRUE(w->wait_for_output("swmr_writer held 4", 20s)) << w->err();
    SWMRCountMulti reader(scan.filelist(6), 6, 1ms, 300ms);
    EXPECT_EQ(check_batch(reader.recv(3), 0), 3u);
    EXPECT_EQ(check_batch(reader.recv(), 3), 1u);
    EXPECT_THROW(reader.recv(2), std::runtime_error);
    ::kill(w->pid(), SIGUSR1);
    EXPECT_EQ(check_batch(reader.recv(2), 4), 2u);
    EXPECT_TRUE(reader.recv(1).is_null());
    EXPECT_THROW(reader.recv(0), std::invalid_argument);
    reader.close();
    EXPECT_EQ(w->wait(30s), 0) << w->err();
}

// The event ends every wait: for a first frame that stays zero, and for
// frames the writer holds back; nothing is handed out once it is set.
TEST(SwmrCount, EventEndsTheWaits) {
    Scan scan;
    auto w = scan.writer(5, {"--zero-first", "--hold-after", "2"});
    ASSERT_TRUE(w->wait_for_output("swmr_writer held 2", 20s)) << w->err();
    ThreadStopFlag event;
    SWMRCountMulti reader(scan.filelist(5), 5, 1ms);
    std::thread setter([&] { event.set(); });
    EXPECT_FALSE(reader.waitFirstDataNotZero(event)) << "frame 0 is all zeros until the writer goes on";
    setter.join();
    event.clear();
    Value first = reader.recv_event(event, 2);
    ASSERT_FALSE(first.is_null());
    std::thread setter2([&] { event.set(); });
    EXPECT_TRUE(reader.recv_event(event, 2).is_null()) << "frames 2 and 3 are held back";
    setter2.join();
    EXPECT_TRUE(reader.recv_event(event, 2).is_null()) << "the event is set";
    reader.close();
    ::kill(w->pid(), SIGUSR1);
    EXPECT_EQ(w->wait(30s), 0) << w->err();
}

// Entries are checked when made, files when opened: the element type and
// the frame shape must be those of the settings; position 2 is not read.
TEST(SwmrCount, EntriesAndFilesAreChecked) {
    Scan scan;
    auto w = scan.writer(2);
    ASSERT_TRUE(w->wait_for_output("swmr_writer done", 20s)) << w->err();
    ThreadStopFlag event;
    {
        SWMRCountMulti reader(scan.filelist(2, "<u4", "(2,"), 2, 1ms);  // the follower's text count in position 2
        EXPECT_TRUE(reader.waitFirstDataNotZero(event));
        EXPECT_EQ(check_batch(reader.recv_event(event, 5), 0), 2u);
    }
    {
        SWMRCountMulti reader(scan.filelist(2, "<u2"), 2, 1ms);
        try {
            reader.waitFirstDataNotZero(event);
            ADD_FAILURE() << "a dtype that differs from the file's is refused";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("holds <u4 elements, the settings say <u2"), std::string::npos)
                << e.what();
        }
    }
    {
        Value list = scan.filelist(2);
        list.at(1).at(3) = List{2, 5};
        SWMRCountMulti reader(list, 2, 1ms);
        EXPECT_THROW(reader.recv_event(event, 1), std::runtime_error) << "frames of 4, settings say 5";
    }
    for (const Value& bad : {Value(List{scan.a, "/entry/data", 2, List{}, "<u4"}),
                             Value(List{scan.a, "/entry/data", 2, List{2, 3}}),
                             Value(List{scan.a, "/entry/data", 2, List{2, -3}, "<u4"}),
                             Value(List{scan.a, "/entry/data", 2, List{2, 3}, "complex"}), Value(List{Value(), "/d", 2, List{2}, "<u4"})}) {
        EXPECT_THROW(SWMRCountMulti(List{bad}, 2), std::invalid_argument) << kel::repr(bad);
    }
    EXPECT_THROW(SWMRCountMulti(scan.filelist(2), -1), std::invalid_argument);
}
