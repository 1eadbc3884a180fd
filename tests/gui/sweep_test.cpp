// Sweep linked in: the text insertion, reader file entries from shape texts,
// the file-path message, and a scan read from SWMR files that a writer
// process fills.
#include <gtest/gtest.h>

#include "gui_rig.hpp"
#include "kel/dict_kel_core.hpp"
#include "kel/gui/sweep.hpp"
#include "kel/json.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/router_sink.hpp"
#include "kel_test/swmr_pattern.hpp"

using namespace gui_test;
using kel::sweep::Sweep;
using kel::sweep::str_insert;

namespace {

Value conf(int port, const Value& dsets, const Value& count = 100) {
    return Map{{"detector", Map{{"ip", "127.0.0.1"},
                                {"port", port},
                                {"scan", Map{{"count", count}, {"dsets", dsets}}}}}};
}

// The shape is a Value, so tests can pass texts, numbers or lists.
Value dset(const Value& shape, const std::string& name = "/entry/data", const std::string& dtype = "<u4") {
    return Map{{"datasetname", name}, {"shape", shape}, {"dtype", dtype}};
}

}  // namespace

TEST(Sweep, StrInsertFollowsListInsertion) {
    const std::vector<std::tuple<std::int64_t, std::string>> rows{
        {0, "Xabc"}, {1, "aXbc"}, {-1, "abXc"}, {10, "abcX"}, {-10, "Xabc"}, {3, "abcX"}};
    // Insertion works like list insertion: a negative position counts from the end and an
    // out-of-range one clamps, so -1 on "abc" gives "abXc", 10 gives "abcX" and -10 gives "Xabc".
    for (const auto& [pos, expected] : rows) EXPECT_EQ(str_insert("abc", pos, "X"), expected) << pos;
    EXPECT_EQ(str_insert("", 1, "100,"), "100,");
}

TEST(Sweep, ShapeTextsGetTheCountInFront) {
    // The count comes first, so "(4096,)" gives [100, 4096] and an empty text gives [100];
    // square-bracket texts are taken too.
    const std::vector<std::tuple<std::string, std::int64_t, List>> rows{
        {"(1, 4096)", 3, List{100, 1, 4096}},
        {"(4096,)", 3, List{100, 4096}},
        {"", 2, List{100}},
        {"[2, 3]", 3, List{100, 2, 3}},
    };
    for (const auto& [shape, pieces, dims] : rows) {
        Sweep s(conf(kel_test::free_port(), List{dset(shape), dset(shape)}));
        const Value& entry = s.getFileList().at(std::size_t{0});
        // Before init the entry holds a null path, the dataset name, the row's pieces value, the
        // dims and the dtype.
        EXPECT_EQ(entry, Value(List{Value(), "/entry/data", pieces, dims, "<u4"})) << shape;
    }
}

TEST(Sweep, UnusableSettingsFailConstruction) {
    // Texts that are not plain integer tuples are rejected, and so are non-text values; the list
    // [1, 4096] fails even though the text "[2, 3]" is taken.
    const std::vector<Value> bad_shapes{"4096", "(1+1,)", "__import__('os')", "(1.5,)", 4096, List{1, 4096}};
    for (const Value& shape : bad_shapes)
        EXPECT_ANY_THROW(Sweep(conf(kel_test::free_port(), List{dset(shape), dset(shape)}))) << kel::repr(shape);
    // A non-integer count of 2.5 fails construction, and so does a detector with no scan section.
    EXPECT_ANY_THROW(Sweep(conf(kel_test::free_port(), List{dset("(1,)")}, 2.5)));
    EXPECT_ANY_THROW(Sweep(Map{{"detector", Map{{"ip", "127.0.0.1"}, {"port", kel_test::free_port()}}}}));
}

TEST(Sweep, InitTakesOneFilePathMessageEach) {
    const int port = kel_test::free_port(), other = kel_test::free_port();
    kel_test::Pusher sender(port, true), to_one(other, true);
    Sweep one(conf(other, List{dset("(2,)")}));
    Sweep s(conf(port, List{dset("(2,)"), dset("(4,)", "/fx/spectrum", "<i4")}));
    EXPECT_EQ(s.getFileNames(), Value(List{Value(), Value()}));
    // recv before any init throws logic_error.
    EXPECT_THROW(s.recv(), std::logic_error);
    EXPECT_ANY_THROW(one.getFileNames());

    to_one.send(R"({"type": "paths", "filepath1": "/x/a.h5", "filepath2": "/x/b.h5"})");
    EXPECT_THROW(one.init(), std::runtime_error);  // one dsets entry: a fly scan follows two files

    sender.send(R"({"type": "paths", "filepath1": "/x/a.h5", "filepath2": "/x/b.h5"})");
    sender.send("not json");
    sender.send(R"({"type": "paths", "filepath1": "/y/a.h5", "filepath2": "/y/b.h5"})");
    // The reference is taken before init, so it shows the entry being updated in place.
    Value& list = s.getFileList();
    s.init();
    EXPECT_EQ(list.at(std::size_t{0}).at(std::size_t{0}), Value("/x/a.h5"));
    // This init meets "not json" and throws, but the message is used up, so the next init reads
    // the /y paths.
    EXPECT_ANY_THROW(s.init());
    s.init();  // each init takes the next message
    EXPECT_EQ(list.at(std::size_t{0}).at(std::size_t{0}), Value("/y/a.h5"));
    EXPECT_EQ(s.getFileNames(), Value(List{"/y/a.h5", "/y/b.h5"}));
    EXPECT_TRUE(s.c);
}

TEST(Sweep, RegistersItselfAndReadsTheScanTheWriterWrites) {
    ASSERT_TRUE(kel::dict_kel_core().contains("sweep"));
    kel_test::TempDir dir;
    const std::string a = (dir / "a.h5").string(), b = (dir / "b.h5").string();
    kel_test::ChildProcess writer(kel_test::bin("swmr_writer"),
                                  {"-f", a + ":/entry/data:2x3:<u4", b + ":/fx/spectrum:4:<i4", "-c", "5"});
    ASSERT_TRUE(writer.wait_for_output("swmr_writer ready", 30s)) << writer.err();

    const int port = kel_test::free_port();
    kel_test::Pusher sender(port, true);
    // A count of 5 matches the writer's -c 5.
    auto handler = kel::scan_handler("sweep")(
        conf(port, List{dset("(2, 3)"), dset("(4,)", "/fx/spectrum", "<i4")}, 5));
    sender.send_json(Map{{"type", "paths"}, {"filepath1", a}, {"filepath2", b}});
    handler->init();
    std::vector<std::size_t> batches;
    std::size_t frame = 0;
    // recv(2) returns up to two frames per batch and null at the end, so five frames come as 2, 2
    // and 1.
    for (Value batch = handler->recv(2); !batch.is_null(); batch = handler->recv(2)) {
        const kel::NdArray& data1 = batch.at(std::size_t{1}).get("data1").as_array();
        const std::size_t n = data1.shape().at(0);
        batches.push_back(n);
        for (std::size_t i = 0; i < n; ++i, ++frame) {
            // Bytes per frame are the total divided by n; each slice must equal the pattern the
            // writer wrote for that frame number.
            const std::size_t bytes = data1.nbytes() / n;
            EXPECT_EQ(kel::NdArray("<u4", {2, 3}, data1.buffer().slice(i * bytes, bytes)),
                      kel_test::swmr_frame(0, frame, "<u4", {2, 3}));
        }
    }
    EXPECT_EQ(batches, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_TRUE(writer.wait(30s).has_value());
}
