// TailReader in this process, the writer simulator in its own, test sinks as outputs.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>

#include "autoroi_rig.hpp"
#include "kel/autoroi/tail_reader.hpp"
#include "kel/logging.hpp"
#include "kel_test/scoped_env.hpp"

using namespace autoroi_test;
using kel::List;
using kel::Map;
using kel::autoroi::OutputAddress;
using kel::autoroi::TailReader;

namespace {

// One HOME for the whole test program: the settings path is fixed at its first use.
const Home& home() {
    static const Home h;  // lives as long as the program; removed at its exit
    // The setenv runs once, on the first call, because a function-local static is initialized only
    // then; every test calls home() before it builds a reader, so HOME already points at h when
    // the settings path is first resolved.
    static const bool home_set = ::setenv("HOME", h.path().c_str(), 1) == 0;
    (void)home_set;
    return h;
}

// Root-logger records captured (at DEBUG) while the object lives; `hook` runs
// on the logging thread for every record.
class Logs {
public:
    // Each record is stored as "LEVEL message", so matching() can look for a level and a text
    // together, as in "WARNING sensorNode: no frame was read".
    explicit Logs(std::function<void(const std::string&)> hook = {}) : hook_(std::move(hook)) {
        // The callback captures this, so the handler must not outlive the object; the destructor
        // unregisters it for that reason.
        handler_ = std::make_shared<kel::logging::CallbackHandler>([this](const kel::logging::LogRecord& r) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(kel::logging::level_name(r.levelno) + " " + r.msg);
            }
            // The hook runs after the lock is released, so a hook that blocks, signals a process
            // or sets a flag never holds up other threads' records behind mutex_.
            if (hook_) hook_(r.msg);
        });
        // DEBUG is needed because some checked records, such as the "recv finish ack" lines, are
        // logged at DEBUG and would otherwise be dropped.
        kel::logging::getLogger().set_level(kel::logging::DEBUG);
        kel::logging::getLogger().add_handler(handler_);
    }
    ~Logs() {
        kel::logging::getLogger().remove_handler(handler_);
        // The level goes back to WARNING whatever it was before the object was built.
        kel::logging::getLogger().set_level(kel::logging::WARNING);
    }
    // Plain substring search over the captured lines, returned in capture order; an empty result
    // means no record contained the text.
    std::vector<std::string> matching(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    std::function<void(const std::string&)> hook_;
    std::shared_ptr<kel::logging::CallbackHandler> handler_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

Value sweep_command(const Value& paths, int frames) {
    // scan_id 99 is chosen to differ from the reader's 7, so a test can see that the reader's
    // scan_id replaces the command's.
    return Map{{"type", "detector_sweep_start"}, {"scan_id", 99},        {"frame_count", frames},
               {"file_path_list", paths},        {"scan_type", "sweep"}};
}

std::vector<OutputAddress> addresses(const std::vector<Sink*>& sinks) {
    std::vector<OutputAddress> out;
    // Every sink is reached on the loopback address, and the vector keeps the sinks' order, which
    // is the output order the reader uses.
    for (Sink* s : sinks) out.push_back({"127.0.0.1", s->port()});
    return out;
}

// A reader and its flag; a reader still running at the end of a test is stopped and awaited.
struct ReaderRun {
    // The flag is shared with the reader, so a test or a log hook can set it from another thread
    // while the reader runs.
    std::shared_ptr<kel::swmr::ThreadStopFlag> flag = std::make_shared<kel::swmr::ThreadStopFlag>();
    std::unique_ptr<TailReader> reader;
    ReaderRun() = default;
    // The defaulted move lets make_reader return the run; the moved-from unique_ptr is null, so
    // its destructor returns at once and sets no flag.
    ReaderRun(ReaderRun&&) = default;
    // Setting the flag first lets a reader that is still waiting for frames return; EXPECT rather
    // than ASSERT is used because this runs in a destructor.
    ~ReaderRun() {
        if (!reader) return;
        flag->set();
        EXPECT_TRUE(reader->wait_end(30s)) << "the reader did not end";
    }
};

ReaderRun make_reader(const std::vector<Detector>& files, int frames, Value fcs, Value fce, std::int64_t batch,
                const std::vector<Sink*>& sinks, Value cmd = nullptr) {
    ReaderRun run;
    Value paths = home().paths(files);
    // With no command given, the sweep command is built from the same paths and frame count, so
    // the command's keys match what the reader was told.
    if (cmd.is_null()) cmd = sweep_command(paths, frames);
    // The reader is built but not started, so a test can install callbacks before start(); the 7
    // passed here is the scan_id the tests expect in every message.
    run.reader = std::make_unique<TailReader>("sensorNode", paths, frames, fcs, fce, batch, run.flag, 7, cmd,
                                              addresses(sinks));
    return run;
}

}  // namespace

struct NumberingCase {
    const char* name;
    // Leading and trailing placeholder counts; null, zero and negative values all give no
    // placeholders.
    Value fcs, fce;
    int batch, frames;
    std::vector<std::string> expected;
    std::vector<std::string> collect_calls;  // batch_id of each collect_collect record
};

class Numbering : public ::testing::TestWithParam<NumberingCase> {};

// What reaches the outputs, in order, for placeholder counts, batch sizes and
// frame counts; frames as written, placeholders one zero frame per file shaped
// like that file's frames; the command's keys in every message but its type.
TEST_P(Numbering, OutputsReceiveTheScanInOrder) {
    // Each case starts its own writer and reader over the same HOME, and the writer writes
    // c.frames frames per file.
    const NumberingCase& c = GetParam();
    auto files = two_detectors();
    home().write(files);
    auto writer = start_writer(home(), files, c.frames);
    Sink sink;
    ReaderRun run = make_reader(files, c.frames, c.fcs, c.fce, c.batch, {&sink});
    std::vector<std::string> calls;
    int starts = 0;
    // collect_start must fire exactly once per scan, however many batches follow.
    run.reader->callbacks.collect_start = [&](Value&) { ++starts; };
    run.reader->callbacks.collect_collect = [&](Value& m) { calls.push_back(kel::repr(m.get("batch_id"))); };
    // A no-op stop callback is installed so the stop message keeps only what the reader itself
    // puts there.
    run.reader->callbacks.collect_stop = [](Value&) {};
    run.reader->start();
    auto got = sink.until_stop();
    // The sink has already seen the stop, so the reader should finish soon after; failing here
    // skips the content checks below.
    ASSERT_TRUE(run.reader->wait_end(20s));
    EXPECT_EQ(summaries(got), c.expected);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(calls, c.collect_calls) << "collect_collect once per batch, with the batch's last frame message";

    std::size_t frame = 0;
    for (const Value& m : got) {
        EXPECT_EQ(m.get("scan_type"), Value("sweep"));
        EXPECT_EQ(m.get("scan_id"), Value(7)) << "the reader's scan_id replaces the command's";
        EXPECT_EQ(m.get("frame_count"), Value(c.frames));
        // rfind with position 0 is a prefix test, so start and stop messages are skipped and only
        // collect messages are examined.
        if (summary(m).rfind("collect", 0) != 0) continue;
        // Whether a message is a placeholder is judged from the eiger array alone, and then every
        // file's array in that message is checked to agree.
        const bool placeholder = is_zero(m.at("eiger").as_array());
        for (std::size_t k = 0; k < files.size(); ++k) {
            const kel::NdArray& a = m.at(files[k].docname).as_array();
            if (placeholder) {
                EXPECT_TRUE(is_zero(a));
                EXPECT_EQ(a.shape(), files[k].dims) << "a placeholder is shaped like its own file's frames";
                EXPECT_EQ(a.dtype(), files[k].dtype);
            } else {
                EXPECT_EQ(a, written(files, k, frame)) << files[k].docname << " frame " << frame;
            }
        }
        // Only real frames advance the index, so frame k is compared with the k-th written frame
        // whatever placeholders came before it.
        if (!placeholder) ++frame;
    }
    // This proves every written frame arrived exactly once, with none dropped or repeated.
    EXPECT_EQ(frame, static_cast<std::size_t>(c.frames));
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Numbering,
    ::testing::Values(
        NumberingCase{"example", 2, 1, 2, 6,
                      {"start", "collect 0", "collect 1", "collect 2", "collect 2", "collect 3", "collect 3", "collect 4",
                       "collect 4", "collect 5", "stop"},
                      {"2", "3", "4"}},
        NumberingCase{"batch1_no_placeholders", nullptr, nullptr, 1, 3,
                      {"start", "collect 0", "collect 1", "collect 2", "stop"}, {"0", "1", "2"}},
        NumberingCase{"counts_zero_or_negative", 0, -2, 1, 2, {"start", "collect 0", "collect 1", "stop"}, {"0", "1"}},
        NumberingCase{"short_last_batch_is_sent", 1, 2, 4, 6,
                      {"start", "collect 0", "collect 1", "collect 1", "collect 1", "collect 1", "collect 2",
                       "collect 2", "collect 3", "collect 4", "stop"},
                      {"1", "2"}},
        NumberingCase{"null_at_first_read", 3, 2, 1, 0, {"start", "stop"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, TrailingPlaceholdersWithoutAnyFrameAreWarnedAbout) {
    auto files = std::vector<Detector>{one_detector()};
    home().write(files);
    auto writer = start_writer(home(), files, 0);
    Sink sink;
    Logs logs;
    // With no frame to read, the three trailing placeholders are not sent; a single warning is
    // logged in their place.
    ReaderRun run = make_reader(files, 0, nullptr, 3, 1, {&sink});
    run.reader->start();
    EXPECT_EQ(summaries(sink.until_stop()), (std::vector<std::string>{"start", "stop"}));
    ASSERT_TRUE(run.reader->wait_end(20s));
    EXPECT_EQ(logs.matching("WARNING sensorNode: no frame was read").size(), 1u);
}

// A flag set while a batch goes out: the batch is finished, no trailing
// placeholder follows, then the stop.
TEST(Reader, FlagSetDuringABatchEndsAfterThatBatch) {
    auto files = std::vector<Detector>{one_detector()};
    home().write(files);
    auto writer = start_writer(home(), files, 6);
    Sink sink;
    ReaderRun run = make_reader(files, 6, nullptr, 2, 3, {&sink});
    // The hook captures its own copy of the shared flag, so it stays valid even while run is being
    // destroyed.
    auto flag = run.flag;
    // The flag is set on the logging thread as soon as the reader announces a collect send; with a
    // batch of three and no leading placeholders, only the first batch of three frames, numbered
    // 0, goes out before the stop.
    Logs logs([flag](const std::string& msg) {
        if (msg.find("is sending") != std::string::npos && msg.find("detector_scan_collect") != std::string::npos) {
            flag->set();
        }
    });
    run.reader->start();
    EXPECT_EQ(summaries(sink.until_stop()),
              (std::vector<std::string>{"start", "collect 0", "collect 0", "collect 0", "stop"}));
    ASSERT_TRUE(run.reader->wait_end(20s));
}

// A flag that, once armed, sets itself at the next wait made on it: the
// reader is then surely waiting inside the SWMR reader.
class SetWhileWaiting : public kel::swmr::StopFlag {
public:
    void arm() { armed_ = true; }
    void set() override { inner_.set(); }
    void clear() override { inner_.clear(); }
    bool is_set() const override { return inner_.is_set(); }
    bool wait_for(std::chrono::nanoseconds timeout) const override {
        // Setting the inner flag before waiting makes the first wait after arm() see a set flag,
        // so the reader is stopped from inside its wait for frames; armed_ is atomic because arm()
        // runs on the test thread and wait_for on the reader's.
        if (armed_) inner_.set();
        return inner_.wait_for(timeout);
    }

private:
    std::atomic<bool> armed_{false};
    // Mutable because wait_for is const yet has to set the flag.
    mutable kel::swmr::ThreadStopFlag inner_;
};

// The reader gives null because the flag was set while it waited for frames:
// the trailing placeholders go out before the stop.
TEST(Reader, NullThroughTheFlagStillSendsTrailingPlaceholders) {
    auto files = std::vector<Detector>{one_detector()};
    home().write(files);
    // The writer stops after two of six frames, so the reader is left waiting for the third.
    auto writer = start_writer(home(), files, 6, {"--hold-after", "2"});
    Sink sink;
    auto flag = std::make_shared<SetWhileWaiting>();
    Value paths = home().paths(files);
    TailReader reader("sensorNode", paths, 6, nullptr, 2, 1, flag, 7, sweep_command(paths, 6), addresses({&sink}));
    reader.start();
    // The guard sets the flag and waits for the reader on every exit, including an early return
    // from a failed ASSERT; it is declared after reader, so it is destroyed first.
    struct EndReader {
        TailReader& r;
        kel::swmr::StopFlag& f;
        ~EndReader() {
            f.set();
            r.wait_end(30s);
        }
    } end_reader{reader, *flag};
    std::vector<Value> got;
    // Start plus the two written frames are collected before arming, so the next wait on the flag
    // is the reader's wait for the third frame.
    while (got.size() < 3) {
        auto r = sink.next();
        ASSERT_TRUE(r.has_value());
        got.push_back(r->record);
    }
    flag->arm();  // the writer holds after two frames: the reader waits for the third
    auto rest = sink.until_stop();
    got.insert(got.end(), rest.begin(), rest.end());
    // Two real frames take 0 and 1, then the two trailing placeholders take 2 and 3 before the
    // stop.
    EXPECT_EQ(summaries(got),
              (std::vector<std::string>{"start", "collect 0", "collect 1", "collect 2", "collect 3", "stop"}));
    ASSERT_TRUE(reader.wait_end(20s));
}

struct JunkCase {
    const char* name;
    // Settings text passed to home().write for the check; waits says whether the reader should
    // hold frame 0 until it is no longer all zeros.
    std::string yaml;
    bool waits;
};
class JunkCheck : public ::testing::TestWithParam<JunkCase> {};

// With the check the reader waits until frame 0 is no longer all zeros (the
// writer rewrites it once told to); without it frame 0 goes out as it is.
TEST_P(JunkCheck, WaitsForANonZeroFirstFrameOnlyWhenTrue) {
    auto files = std::vector<Detector>{one_detector()};
    home().write(files, GetParam().yaml);
    auto writer = start_writer(home(), files, 2, {"--zero-first", "--hold-after", "2"});
    // Waiting for "held 2" makes sure both frames, with frame 0 still zero, exist before the
    // reader starts.
    ASSERT_TRUE(writer->wait_for_output("swmr_writer held 2", 20s));
    const pid_t pid = writer->pid();
    // When the reader logs that it is about to wait on a zero frame, the hook sends SIGUSR1, which
    // tells the writer to rewrite frame 0.
    Logs logs([pid](const std::string& msg) {
        if (msg == "before wait zero frame") kill(pid, SIGUSR1);
    });
    Sink sink;
    ReaderRun run = make_reader(files, 2, nullptr, nullptr, 1, {&sink});
    run.reader->start();
    auto got = sink.until_stop();
    ASSERT_TRUE(run.reader->wait_end(20s));
    ASSERT_EQ(summaries(got), (std::vector<std::string>{"start", "collect 0", "collect 1", "stop"}));
    // got[1] is the first collect message, since got[0] is the start.
    const kel::NdArray& first = got[1].at("eiger").as_array();
    if (GetParam().waits) {
        EXPECT_EQ(first, written(files, 0, 0));
        EXPECT_EQ(logs.matching("after wait zero frame").size(), 1u);
    } else {
        EXPECT_TRUE(is_zero(first));
        EXPECT_EQ(logs.matching("not wait zero frame").size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Reader, JunkCheck,
                         ::testing::Values(JunkCase{"bool_true", "true", true}, JunkCase{"number_1", "1", true},
                                           JunkCase{"text_true", "\"true\"", false}, JunkCase{"absent", "", false},
                                           JunkCase{"bool_false", "false", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Acknowledgements are read in output order whatever order they arrive in;
// a silent output is logged with its address once the peer wait has passed
// since it took the whole scan, and the others are still read.
TEST(Reader, AcknowledgementsInOutputOrderAndASilentOutput) {
    // The peer wait is set to 2000 ms, which is the figure the silent output's warning is expected
    // to quote.
    kel_test::ScopedEnv wait("KEL_PEER_WAIT_MS", "2000");
    auto files = std::vector<Detector>{one_detector()};
    home().write(files);
    auto writer = start_writer(home(), files, 1);
    Sink first, silent, last;
    Logs logs;
    ReaderRun run = make_reader(files, 1, nullptr, nullptr, 1, {&first, &silent, &last});
    run.reader->start();
    for (Sink* s : {&first, &silent, &last}) {
        EXPECT_EQ(summaries(s->until_stop(false)), (std::vector<std::string>{"start", "collect 0", "stop"}));
    }
    // The last output replies first, yet the acknowledgements are still logged in output order.
    last.reply("three");  // arrives before the first output's reply
    first.reply("one");
    ASSERT_TRUE(run.reader->wait_end(20s));
    auto lines = logs.matching("swm: sensorNode ");
    // Exactly two lines carry this prefix: the acknowledgements from the first and last outputs,
    // and none from the silent one.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "DEBUG swm: sensorNode recv finish ack \"one\"");
    EXPECT_EQ(lines[1], "DEBUG swm: sensorNode recv finish ack \"three\"");
    // The silent output is found through its own port in the logged address.
    auto silent_lines = logs.matching("output tcp://127.0.0.1:" + std::to_string(silent.port()));
    ASSERT_EQ(silent_lines.size(), 1u) << ::testing::PrintToString(silent_lines);
    EXPECT_EQ(silent_lines[0], "WARNING sensorNode: output tcp://127.0.0.1:" + std::to_string(silent.port()) +
                                   " took everything it was sent but gave no reply within 2000 ms; nothing was lost");
}

// The stop: the command's keys with the reader's type and scan_id, as the
// user's collect_stop left it; a failing callback does not keep it back.
TEST(Reader, StopMessageCarriesWhatCollectStopAdded) {
    auto files = std::vector<Detector>{one_detector()};
    home().write(files);
    auto writer = start_writer(home(), files, 1);
    struct Case {
        const char* name;
        Value cmd;
        std::function<void(Value&)> stop;
        Value expected;
    };
    Value paths = home().paths(files);
    std::vector<Case> cases{
        {"adds a key", sweep_command(paths, 1), [](Value& m) { m["checked"] = true; },
         Map{{"type", "detector_scan_stop"}, {"scan_id", 7}, {"frame_count", 1}, {"file_path_list", paths},
             {"scan_type", "sweep"}, {"checked", true}}},
        {"fails", Map{{"type", "x"}}, [](Value&) { throw std::runtime_error("user code broke"); },
         Map{{"type", "detector_scan_stop"}, {"scan_id", 7}}},
        {"no command", nullptr, [](Value&) {}, Map{{"type", "detector_scan_stop"}, {"scan_id", 7}}},
    };
    // The one-frame file written by the single writer above is read again by each case's reader in
    // turn.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sink sink;
        // The run is built directly rather than through make_reader, because each case passes its
        // own command, including null.
        ReaderRun run;
        run.reader = std::make_unique<TailReader>("sensorNode", paths, 1, nullptr, nullptr, 1, run.flag, 7, c.cmd,
                                                  addresses({&sink}));
        run.reader->callbacks.collect_stop = c.stop;
        run.reader->start();
        auto got = sink.until_stop();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.expected) << kel::repr(got.back());
        ASSERT_TRUE(run.reader->wait_end(20s));
    }
}

struct BadReader {
    const char* name;
    std::string settings;  // the whole settings file
    Value paths, frame_count, fcs;
    std::int64_t batch;
};

class Construction : public ::testing::TestWithParam<BadReader> {};

TEST_P(Construction, IsRefused) {
    const BadReader& c = GetParam();
    // The whole settings file under HOME is replaced before construction, so each case sees only
    // its own settings.
    kel_test::write_file(std::filesystem::path(home().path()) / ".kel" / "kel_settings.yaml", c.settings);
    auto flag = std::make_shared<kel::swmr::ThreadStopFlag>();
    // The constructor itself must throw; start() is never reached.
    EXPECT_ANY_THROW(TailReader("n", c.paths, c.frame_count, c.fcs, nullptr, c.batch, flag, 1, nullptr, {}));
}

namespace {
// Two file entries with count 3; it is valid on its own, so each case using it changes only the
// paths, the batch or a count.
const std::string kTwoFiles =
    "detector:\n  scan:\n    count: 3\n    files:\n      - {docname: a, datasetname: /a}\n"
    "      - {docname: b, datasetname: /b}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Construction,
    ::testing::Values(
        BadReader{"no_count", "detector:\n  scan:\n    files: [{docname: a, datasetname: /a}]\n", List{"x.h5"}, 1,
                  nullptr, 1},
        BadReader{"fewer_files_than_paths", kTwoFiles, List{"x.h5", "y.h5", "z.h5"}, 1, nullptr, 1},
        BadReader{"entry_without_datasetname",
                  "detector:\n  scan:\n    count: 3\n    files: [{docname: a}]\n", List{"x.h5"}, 1, nullptr, 1},
        BadReader{"batch_zero", kTwoFiles, List{"x.h5"}, 1, nullptr, 0},
        BadReader{"batch_negative", kTwoFiles, List{"x.h5"}, 1, nullptr, -4},
        BadReader{"frame_count_text", kTwoFiles, List{"x.h5"}, "ten", nullptr, 1},
        BadReader{"placeholder_count_text", kTwoFiles, List{"x.h5"}, 1, "2", 1},
        BadReader{"paths_not_a_list", kTwoFiles, "x.h5", 1, nullptr, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, ConfiguredFilesBeyondThePathsAreIgnored) {
    kel_test::write_file(std::filesystem::path(home().path()) / ".kel" / "kel_settings.yaml", kTwoFiles);
    auto flag = std::make_shared<kel::swmr::ThreadStopFlag>();
    // One path with two configured files gives a reader that uses only the first entry.
    TailReader two("n", List{"x.h5"}, 4, nullptr, nullptr, 2, flag, 1, nullptr, {});
    EXPECT_EQ(two.docname, (std::vector<std::string>{"a"}));
    // The row holds the path, that entry's datasetname, 0, the frame count 4 and the batch size 2.
    EXPECT_EQ(two.filelist, Value(List{List{"x.h5", "/a", 0, 4, 2}}));
    kel_test::write_file(std::filesystem::path(home().path()) / ".kel" / "kel_settings.yaml",
                         "detector:\n  scan:\n    count: 3\n");
    // An empty path list with settings that have a count but no files is accepted and gives no
    // docnames.
    TailReader none("n", List{}, 4, nullptr, nullptr, 2, flag, 1, nullptr, {});
    EXPECT_TRUE(none.docname.empty());
}
