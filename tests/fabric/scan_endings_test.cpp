// When a stop merger ends a scan by itself, each merger kind run as operators
// run it (kel_run, kel_fabric) over real sockets: only when the scan can never
// complete, or only mixed. A live input that is slow beside one past the byte
// budget gets every row (the fast sender waits, the merger's memory stays
// bounded); an uneven scan past the budget ends once its last input stops; an
// input whose sender is gone (no connection for the peer wait) ends the scans
// that wait for it, with one WARNING; a TCP connection cut under open scans
// never mixes their rows (each is whole or ended with one WARNING), and a cut
// between scans costs nothing; the stop that ends a scan left for a newer
// start goes out before that start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "merger_process.hpp"
#include "kel_test/cut_relay.hpp"
#include "kel_test/proc_status.hpp"
#include "kel_test/time_factor.hpp"

using namespace merger_process;

namespace {

const std::vector<std::string> kStopKinds = {"AlignWorkerStopRun", "AlignWorkerStopRunAck", "kel_fabric"};

using kel_test::kPeakTells;
using kel_test::status_bytes;

std::string row(const Value& r) {
    return r.get("type").as_text() + " " + kel::repr(r.get("scan_id")) + " " + kel::repr(r.get("n"));
}

// Every record at the sink until one of type detector_scan_stop of each scan
// in `scans` came (or nothing came for a minute).
std::vector<Value> until_stops(Worker& sink, std::vector<int> scans) {
    std::vector<Value> got;
    while (!scans.empty()) {
        auto r = receive(sink);
        if (!r) break;
        got.push_back(*r);
        if (r->get("type") == Value("detector_scan_stop"))
            std::erase_if(scans, [&](int s) { return r->get("scan_id") == Value(s); });
    }
    return got;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ScanEndings : public ::testing::TestWithParam<std::string> {};

}  // namespace

// Input 0 sends its whole scan of large collects at once; input 1, alive and
// connected, sends a collect only when the test lets it, its first gaps
// longer than the peer wait. Past the budget input 0's sender waits; every row
// arrives, merged, and the merger's memory stays within its bound.
TEST_P(ScanEndings, ALiveSlowInputBesideOnePastTheBudgetGetsEveryRow) {
    constexpr int kCollects = 160;
    constexpr std::size_t kBytes = 256 * 1024, kBudget = 2 * 1024 * 1024;
    const auto wait = std::chrono::milliseconds(std::stoi(kel_test::scaled_ms(200ms)));
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}, {"KEL_PEER_WAIT_MS", kel_test::scaled_ms(200ms)}});
    auto fast = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", merger.inputs[0], true, nullptr, std::nullopt,
                                         Worker::Options{{ZMQ_LINGER, 0}, {ZMQ_SNDHWM, 2}});
    auto slow = merger.sender(1);
    fast->send_dumps(record("detector_scan_start", 7, 0));
    slow->send_dumps(record("detector_scan_start", 7, 0));
    auto first = receive(*sink);
    ASSERT_TRUE(first) << merger.process->err();
    const std::size_t before = status_bytes(merger.process->pid(), "VmRSS");

    // input 0 sends until its sender cannot hand over more for a whole second
    std::vector<kel::Buffer> frames;
    for (int n = 1; n <= kCollects; ++n) frames.push_back(kel::encode(record("detector_scan_collect", 7, n, kBytes)).share());
    frames.push_back(kel::encode(record("detector_scan_stop", 7, kCollects + 1)).share());
    std::size_t sent = 0;
    auto send_fast = [&] {
        while (sent < frames.size()) {
            zmq::message_t m = kel::message_of(frames[sent]);
            if (!fast->sock.send(m, zmq::send_flags::dontwait)) return;
            ++sent;
        }
    };
    bool held = false;
    while (sent < frames.size() && !held) {
        send_fast();
        std::vector<zmq::pollitem_t> room{{fast->sock.handle(), 0, ZMQ_POLLOUT, 0}};
        held = sent < frames.size() && zmq::poll(room, 1000ms) == 0;
    }
    ASSERT_TRUE(held) << "input 0's sender was never held back";

    std::vector<Value> got{*first};
    for (int n = 1; n <= kCollects + 1; ++n) {
        if (n <= 3) std::this_thread::sleep_for(2 * wait);  // a gap longer than the peer wait: slow is not dead
        slow->send_dumps(n <= kCollects ? record("detector_scan_collect", 7, n) : record("detector_scan_stop", 7, n));
        // the merged row of this step comes once input 0's part of it is read
        std::optional<Value> r;
        for (int beat = 0; beat < 6000 && !r; ++beat) {
            send_fast();
            if (sink->poll_in(10)) r = receive(*sink, 0);
        }
        ASSERT_TRUE(r) << "row " << n << " did not arrive\n" << merger.process->err();
        got.push_back(*r);
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCollects + 2));
    for (int n = 0; n <= kCollects + 1; ++n) {
        EXPECT_EQ(got[n].get("n"), Value(n)) << "row " << n;
        EXPECT_EQ(got[n].get("scan_id"), Value(7));
    }
    EXPECT_EQ(got.back().get("type"), Value("detector_scan_stop"));
    EXPECT_EQ(count_of(merger.process->err(), "cannot complete"), 0u) << merger.process->err();
    // what was sent: 40 MiB; what the merger may hold: its budget, its input
    // queues (8 messages a sender) and the message it reads ahead per input
    const std::size_t peak = status_bytes(merger.process->pid(), "VmHWM");
    if (kPeakTells) {
        EXPECT_LT(peak - std::min(peak, before), kBudget + 20 * kBytes + 8 * 1024 * 1024) << "peak " << peak;
    }
}

// An input whose sender is gone (its socket closed, never back) ends the scans
// that wait for it once it has had no connection for the peer wait, with one
// WARNING; a new sender on that input then runs the next scan whole.
TEST_P(ScanEndings, AGoneInputEndsTheScansThatWaitForItAfterThePeerWait) {
    struct Row {
        const char* name;
        int gone_sends;              // input 1's messages before it goes: its start and collects
        std::vector<std::string> expected;  // scan 7 at the sink
        const char* will_not;        // what the WARNING says it will not send
    };
    const std::vector<Row> table = {
        {"after its start and a collect", 2, {"detector_scan_start 7 0", "detector_scan_collect 7 1", "detector_scan_stop 7 null"},
         "its detector_scan_stop"},
        {"before its start: no stop, as its start never went out", 0, {}, "its detector_scan_start"},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        auto sink = sink_of();
        Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                      {{"KEL_PEER_WAIT_MS", kel_test::scaled_ms(300ms)}});
        auto a = merger.sender(0);
        std::vector<std::string> rows;
        {
            auto gone = merger.sender(1);
            for (int n = 0; n < r.gone_sends; ++n) {
                const char* type = n == 0 ? "detector_scan_start" : "detector_scan_collect";
                gone->send_dumps(record(type, 7, n));
                a->send_dumps(record(type, 7, n));
                auto step = receive(*sink);  // both sides of the step were read
                ASSERT_TRUE(step) << merger.process->err();
                rows.push_back(row(*step));
            }
            if (r.gone_sends == 0) a->send_dumps(record("detector_scan_start", 7, 0));
        }
        for (int n = r.gone_sends; n <= 3; ++n) a->send_dumps(record("detector_scan_collect", 7, n));
        a->send_dumps(record("detector_scan_stop", 7, 4));
        if (!r.expected.empty())
            for (const Value& v : until_stops(*sink, {7})) rows.push_back(row(v));
        EXPECT_TRUE(merger.process->wait_for_error("has had no connection for", 60s));  // written after the stop
        EXPECT_EQ(rows, r.expected) << merger.process->err();
        EXPECT_EQ(count_of(merger.process->err(), "has had no connection for"), 1u) << merger.process->err();
        EXPECT_EQ(count_of(merger.process->err(), std::string("will not send ") + r.will_not), 1u)
            << merger.process->err();

        auto back = merger.sender(1);  // a new sender: the next scan is whole
        for (auto* s : {a.get(), back.get()}) {
            s->send_dumps(record("detector_scan_start", 8, 0));
            s->send_dumps(record("detector_scan_stop", 8, 1));
        }
        rows.clear();
        for (const Value& v : until_stops(*sink, {8})) rows.push_back(row(v));
        EXPECT_EQ(rows, (std::vector<std::string>{"detector_scan_start 8 0", "detector_scan_stop 8 1"}))
            << merger.process->err();
    }
}

// Input 1 misses triggers: it stops after fewer collects than input 0, whose
// rows past input 1's stop come to more than the byte budget; both senders
// stay connected and quiet. Those rows can align with nothing: they are
// dropped as they come, never held, input 0 is read on to its stop, and the
// scan ends at once with one WARNING that counts them. The merger stays
// within its budget, and the next scan is whole.
TEST_P(ScanEndings, AnUnevenScanPastTheBudgetEndsOnceItsLastInputStops) {
    struct Row {
        const char* name;
        int shorter, longer;  // collects of input 1 and of input 0
        std::size_t bytes, budget;
    };
    const std::vector<Row> table = {
        {"32 KiB rows, a 128 KiB budget", 30, 40, 32 * 1024, 128 * 1024},
        {"1 MiB rows, a 16 MiB budget", 20, 100, 1024 * 1024, 16 * 1024 * 1024},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        auto sink = sink_of();
        Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                      {{"KEL_MERGER_QUEUE_BYTES", std::to_string(r.budget)}});
        auto longer = merger.sender(0), shorter = merger.sender(1);
        shorter->send_dumps(record("detector_scan_start", 7, 0));
        for (int n = 1; n <= r.shorter; ++n) shorter->send_dumps(record("detector_scan_collect", 7, n));
        shorter->send_dumps(record("detector_scan_stop", 7, r.shorter + 1));
        longer->send_dumps(record("detector_scan_start", 7, 0));
        auto first = receive(*sink);
        ASSERT_TRUE(first) << merger.process->err();
        const std::size_t before = status_bytes(merger.process->pid(), "VmRSS");
        for (int n = 1; n <= r.longer; ++n) longer->send_dumps(record("detector_scan_collect", 7, n, r.bytes));
        longer->send_dumps(record("detector_scan_stop", 7, r.longer + 1));

        // every step pairs the n-th messages, up to input 1's stop; then the stop
        std::vector<Value> got{*first};
        for (const Value& v : until_stops(*sink, {7})) got.push_back(v);
        ASSERT_EQ(got.back().get("type"), Value("detector_scan_stop")) << merger.process->err();
        ASSERT_GE(got.size(), static_cast<std::size_t>(r.shorter + 2)) << merger.process->err();
        for (int n = 0; n <= r.shorter + 1 && n + 1 < static_cast<int>(got.size()); ++n)
            EXPECT_EQ(got[n].get("n"), Value(n)) << "row " << n;
        ASSERT_TRUE(merger.process->wait_for_error("cannot align any more", 60s)) << merger.process->err();
        const std::string dropped = "dropped: input 0: " + std::to_string(r.longer - r.shorter) + " messages, input 1: 0 messages";
        EXPECT_EQ(count_of(merger.process->err(), dropped), 1u) << merger.process->err();

        // exactly one stop went out, and the merger goes on: the next scan is whole
        for (auto* s : {longer.get(), shorter.get()}) {
            s->send_dumps(record("detector_scan_start", 8, 0));
            s->send_dumps(record("detector_scan_stop", 8, 1));
        }
        std::vector<std::string> rows;
        for (const Value& v : until_stops(*sink, {8})) rows.push_back(row(v));
        EXPECT_EQ(rows, (std::vector<std::string>{"detector_scan_start 8 0", "detector_scan_stop 8 1"}))
            << merger.process->err();
        const std::size_t peak = status_bytes(merger.process->pid(), "VmHWM");
        if (kPeakTells) {
            // its budget, its input queues (8 messages a sender), the message read ahead
            EXPECT_LT(peak - std::min(peak, before), r.budget + 20 * r.bytes + 8 * 1024 * 1024) << "peak " << peak;
        }
    }
}

namespace {

// A record of input `input`: its `n` also under "in<input>", so a merged
// row shows which message of each input it paired.
Value tagged(const char* type, int scan, int input, int n, std::size_t bytes = 0) {
    Value r = record(type, scan, n, bytes);
    r["in" + std::to_string(input)] = n;
    return r;
}

// The rows of `scan` among `got`, and whether each merged collect paired the
// same message of both inputs.
std::vector<std::string> rows_of(const std::vector<Value>& got, int scan, bool& aligned) {
    std::vector<std::string> rows;
    for (const Value& v : got) {
        if (v.get("scan_id") != Value(scan)) continue;
        rows.push_back(row(v));
        if (v.get("type") == Value("detector_scan_collect")) aligned = aligned && v.get("in0") == v.get("in1");
    }
    return rows;
}

// Whether `rows` are the first of the scan's rows in order, then one stop.
bool prefix_then_stop(const std::vector<std::string>& rows, int scan) {
    if (rows.empty() || rows.back().rfind("detector_scan_stop " + std::to_string(scan), 0) != 0) return false;
    for (std::size_t n = 0; n + 1 < rows.size(); ++n) {
        const std::string type = n == 0 ? "detector_scan_start " : "detector_scan_collect ";
        if (rows[n] != type + std::to_string(scan) + " " + std::to_string(n)) return false;
    }
    return true;
}

}  // namespace

// Input 0's sender reaches the merger through a relay that cuts its TCP
// connection once; its socket is kept (ZeroMQ reconnects it through the
// relay), or it is a peer that sets no routing id. The rows of a scan that
// was open at the cut are never mixed: it ends, in order, with one stop and
// one WARNING naming it and the cut. A scan started over the new connection,
// and one that ended before the cut, are whole.
TEST_P(ScanEndings, ACutConnectionNeverMixesAScansRows) {
    struct Row {
        const char* name;
        std::vector<int> open_at_cut;  // scans open at the cut: each sent its start and collect 1 before it
        bool stop_before_cut;          // they also stopped before it (a cut between scans)
        bool own_routing_id;           // the sender's socket sets its routing id (this project's do)
    };
    const std::vector<Row> table = {
        {"under one open scan", {7}, false, true},
        {"under two open scans, then a newer start", {7, 8}, false, true},
        {"between scans", {7}, true, true},
        {"under one open scan, a sender that sets no routing id", {7}, false, false},
    };
    for (const Row& r : table) {
        SCOPED_TRACE(r.name);
        auto sink = sink_of();
        Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())});
        kel_test::CutRelay relay(merger.inputs[0]);
        zmq::context_t context;
        zmq::socket_t raw(context, ZMQ_DEALER);  // a peer that sets no routing id
        raw.set(zmq::sockopt::linger, 0);
        std::unique_ptr<Worker> own;
        if (r.own_routing_id) {
            own = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", relay.port(), true, nullptr, std::nullopt,
                                           Worker::Options{{ZMQ_LINGER, 0}});
        } else {
            raw.connect("tcp://127.0.0.1:" + std::to_string(relay.port()));
        }
        auto b = merger.sender(1);
        auto both = [&](const char* type, int scan, int n) {
            const Value a = tagged(type, scan, 0, n);
            if (own) own->send_dumps(a);
            else kel::send_encoded(raw, a);
            b->send_dumps(tagged(type, scan, 1, n));
        };
        std::size_t before_cut = 0;
        for (int scan : r.open_at_cut) {
            both("detector_scan_start", scan, 0);
            both("detector_scan_collect", scan, 1);
            before_cut += 2;
            if (r.stop_before_cut) both("detector_scan_stop", scan, 2), ++before_cut;
        }
        std::vector<Value> got;
        while (got.size() < before_cut) {  // everything sent so far was read
            auto v = receive(*sink);
            ASSERT_TRUE(v) << merger.process->err();
            got.push_back(*v);
        }
        relay.cut();
        ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
        both("detector_scan_start", 9, 0);
        both("detector_scan_collect", 9, 1);
        if (!r.stop_before_cut) {
            for (int scan : r.open_at_cut) both("detector_scan_collect", scan, 2);
            for (int scan : r.open_at_cut) both("detector_scan_stop", scan, 3);
        }
        both("detector_scan_stop", 9, 2);
        std::vector<int> scans = r.open_at_cut;
        scans.push_back(9);
        if (r.stop_before_cut) scans = {9};
        for (const Value& v : until_stops(*sink, scans)) got.push_back(v);

        bool aligned = true;
        for (int scan : r.open_at_cut) {
            const std::vector<std::string> rows = rows_of(got, scan, aligned);
            if (r.stop_before_cut) {
                EXPECT_EQ(rows.size(), 3u) << "scan " << scan << " ended before the cut is whole";
            } else {
                EXPECT_TRUE(prefix_then_stop(rows, scan)) << "scan " << scan << "\n" << merger.process->err();
                EXPECT_EQ(rows.size(), 3u) << "scan " << scan << ": its rows before the cut, then its stop";
            }
        }
        const std::vector<std::string> rows9 = rows_of(got, 9, aligned);
        EXPECT_EQ(rows9, (std::vector<std::string>{"detector_scan_start 9 0", "detector_scan_collect 9 1",
                                                   "detector_scan_stop 9 2"}))
            << merger.process->err();
        EXPECT_TRUE(aligned) << "a merged row paired different messages of the inputs";
        EXPECT_EQ(relay.accepted(), 2) << "the sender did not reconnect through the relay";
        if (r.stop_before_cut) {
            EXPECT_EQ(count_of(merger.process->err(), "WARNING"), 0u) << merger.process->err();
        } else {
            // one WARNING a scan, written once its stop went out: the cut, or, while
            // nothing has come over the new connection yet, the close it cannot tell
            // from a cut, or, for a peer whose reconnect is a new sender to the merger,
            // the newer start over it; a sender known by its id is never taken for a new one
            EXPECT_TRUE(merger.process->wait_for_error("ended as a stop_force ends it", 60s, r.open_at_cut.size()));
            for (int scan : r.open_at_cut) {
                const std::string err = merger.process->err(), id = "scan " + std::to_string(scan);
                const std::size_t cut = count_of(err, id + " crossed a cut connection"),
                                  closed = count_of(err, id + " cannot complete: the connection that brought input "
                                                              "0's records of it closed without its detector_scan_stop "
                                                              "(its sender closed it, or the connection was cut)"),
                                  left = count_of(err, id + " cannot complete: input 0 started scan");
                EXPECT_EQ(cut + closed + left, 1u) << err;
                if (r.own_routing_id) {
                    EXPECT_EQ(left, 0u) << err;
                }
            }
        }
    }
}

// The relay cuts input 0's connection while scan 7 is open, after
// everything it carried was read; the sender's kept socket reconnects and
// sends nothing more of scan 7 (its stop was lost with the connection, say).
// Scan 7 can never complete unmixed: it ends once the input is connected
// again, with one WARNING, not after the peer wait; the next scan is whole.
TEST_P(ScanEndings, AScanWhoseConnectionClosedWithoutItsStopEndsOnceItsInputIsConnectedAgain) {
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())}, {{"KEL_PEER_WAIT_MS", "600000"}});
    kel_test::CutRelay relay(merger.inputs[0]);
    auto a = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", relay.port(), true, nullptr, std::nullopt,
                                      Worker::Options{{ZMQ_LINGER, 0}});
    auto b = merger.sender(1);
    for (const char* type : {"detector_scan_start", "detector_scan_collect"}) {
        a->send_dumps(tagged(type, 7, 0, 0));
        b->send_dumps(tagged(type, 7, 1, 0));
    }
    std::vector<Value> got;
    while (got.size() < 2) {
        auto v = receive(*sink);
        ASSERT_TRUE(v) << merger.process->err();
        got.push_back(*v);
    }
    b->send_dumps(tagged("detector_scan_stop", 7, 1, 2));
    relay.cut();
    for (const Value& v : until_stops(*sink, {7})) got.push_back(v);
    EXPECT_EQ(got.back(), kel::synthetic_stop(7, "sweep")) << merger.process->err();
    EXPECT_EQ(relay.accepted(), 2);
    EXPECT_TRUE(merger.process->wait_for_error("scan 7 cannot complete: the connection that brought input 0's "
                                               "records of it closed without its detector_scan_stop (its sender "
                                               "closed it, or the connection was cut)",
                                               60s))
        << merger.process->err();
    for (auto* s : {a.get(), b.get()}) {
        s->send_dumps(tagged("detector_scan_start", 8, s == a.get() ? 0 : 1, 0));
        s->send_dumps(tagged("detector_scan_stop", 8, s == a.get() ? 0 : 1, 1));
    }
    std::vector<std::string> rows;
    for (const Value& v : until_stops(*sink, {8})) rows.push_back(row(v));
    EXPECT_EQ(rows, (std::vector<std::string>{"detector_scan_start 8 0", "detector_scan_stop 8 1"}))
        << merger.process->err();
}

// Input 0 sends a whole scan of large collects at once, past the budget, so
// the merger holds it back with its records unread (in the merger's socket
// and on the way there) while input 1 sends one collect at a time; the
// relay then cuts input 0's connection, and its sender goes on over a new
// one. No merged row pairs different messages of the two inputs: the scan
// arrives whole or ends at the cut with its WARNING.
TEST_P(ScanEndings, ACutUnderAHeldInputNeverMisalignsItsRows) {
    // more than the kernels' buffers on the way hold: part of it is still
    // with the sender at the cut
    constexpr int kCollects = 200;
    constexpr std::size_t kBytes = 128 * 1024, kBudget = 256 * 1024;
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}});
    kel_test::CutRelay relay(merger.inputs[0]);
    auto a = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", relay.port(), true, nullptr, std::nullopt,
                                      Worker::Options{{ZMQ_LINGER, 0}});
    auto b = merger.sender(1);
    a->send_dumps(tagged("detector_scan_start", 7, 0, 0));
    b->send_dumps(tagged("detector_scan_start", 7, 1, 0));
    for (int n = 1; n <= kCollects; ++n) a->send_dumps(tagged("detector_scan_collect", 7, 0, n, kBytes));
    a->send_dumps(tagged("detector_scan_stop", 7, 0, kCollects + 1));
    std::vector<Value> got;
    bool stopped = false;
    for (int n = 1; n <= kCollects + 1 && !stopped; ++n) {
        if (n == 6) relay.cut();
        b->send_dumps(n <= kCollects ? tagged("detector_scan_collect", 7, 1, n) : tagged("detector_scan_stop", 7, 1, n));
        // the step of this collect, or the scan's stop; a row ahead of this step can come first
        while (!stopped && static_cast<int>(got.size()) <= n) {
            auto v = receive(*sink);
            ASSERT_TRUE(v) << "row " << n << "\n" << merger.process->err();
            got.push_back(*v);
            stopped = v->get("type") == Value("detector_scan_stop");
        }
    }
    bool aligned = true;
    const std::vector<std::string> rows = rows_of(got, 7, aligned);
    EXPECT_TRUE(aligned) << "a merged row paired different messages of the inputs\n" << merger.process->err();
    EXPECT_TRUE(prefix_then_stop(rows, 7)) << merger.process->err();
    if (rows.size() != static_cast<std::size_t>(kCollects + 2)) {
        // the cut, or, when the old connection was read out before anything came
        // over the new one, its close, which the merger cannot tell from a cut then
        EXPECT_TRUE(merger.process->wait_for_error("ended as a stop_force ends it", 60s)) << merger.process->err();
        const std::string err = merger.process->err();
        EXPECT_EQ(count_of(err, "scan 7 crossed a cut") +
                      count_of(err, "scan 7 cannot complete: the connection that brought input 0's records of it "
                                    "closed without its detector_scan_stop (its sender closed it, or the connection "
                                    "was cut)"),
                  1u)
            << err;
    }
}

// The acknowledging merger holds input 0 back past its budget while its
// whole scan, stop included, has reached the merger over one connection;
// then the relay cuts that connection, and the sender's kept socket
// reconnects. The scan is whole (all of input 0's records came over one
// connection), and the stop's "stream end ack" reaches the sender over its
// live connection, not the closed one its stop came over.
TEST(AckAfterACut, TheAckOfAStopTheClosedConnectionBroughtReachesTheLiveSender) {
    constexpr int kCollects = 6;
    constexpr std::size_t kBytes = 16 * 1024, kBudget = 32 * 1024;
    auto sink = sink_of();
    Merger merger("AlignWorkerStopRunAck", 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}});
    kel_test::CutRelay relay(merger.inputs[0]);
    auto a = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", relay.port(), true, nullptr, std::nullopt,
                                      Worker::Options{{ZMQ_LINGER, 0}});
    auto b = merger.sender(1);
    relay.watch("detector_scan_stop");
    a->send_dumps(tagged("detector_scan_start", 7, 0, 0));
    b->send_dumps(tagged("detector_scan_start", 7, 1, 0));
    for (int n = 1; n <= kCollects; ++n) a->send_dumps(tagged("detector_scan_collect", 7, 0, n, kBytes));
    a->send_dumps(tagged("detector_scan_stop", 7, 0, kCollects + 1));
    ASSERT_TRUE(relay.wait_passed(60s)) << "input 0's stop never reached the merger";
    relay.cut();
    ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
    for (int n = 1; n <= kCollects; ++n) b->send_dumps(tagged("detector_scan_collect", 7, 1, n));
    b->send_dumps(tagged("detector_scan_stop", 7, 1, kCollects + 1));

    std::vector<Value> got = until_stops(*sink, {7});
    bool aligned = true;
    EXPECT_EQ(rows_of(got, 7, aligned).size(), static_cast<std::size_t>(kCollects + 2)) << merger.process->err();
    EXPECT_TRUE(aligned);
    for (auto* sender : {a.get(), b.get()}) {
        ASSERT_TRUE(sender->poll_in(60000)) << "no stream end ack\n" << merger.process->err();
        EXPECT_EQ(kel::decode(sender->recv().buf), Value("stream end ack"));
    }
    EXPECT_EQ(count_of(merger.process->err(), "crossed a cut"), 0u) << merger.process->err();
}

// Scan 1 is open on both inputs; input 0's sender makes its socket anew
// (closing the old one) and starts scan 2, as input 1 does. Scan 1 cannot
// complete: its stop goes out before the start of scan 2, with one WARNING.
TEST_P(ScanEndings, TheStopOfAScanLeftForANewerStartGoesOutBeforeThatStart) {
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())});
    auto old_socket = merger.sender(0);
    auto b = merger.sender(1);
    old_socket->send_dumps(record("detector_scan_start", 1, 0));
    b->send_dumps(record("detector_scan_start", 1, 0));
    auto first = receive(*sink);
    ASSERT_TRUE(first) << merger.process->err();
    auto renewed = merger.sender(0);
    old_socket.reset();
    b->send_dumps(record("detector_scan_start", 2, 0));
    renewed->send_dumps(record("detector_scan_start", 2, 0));
    std::vector<std::string> rows{row(*first)};
    for (int k = 0; k < 2; ++k) {
        auto r = receive(*sink);
        ASSERT_TRUE(r) << merger.process->err();
        rows.push_back(row(*r));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"detector_scan_start 1 0", "detector_scan_stop 1 null",
                                              "detector_scan_start 2 0"}))
        << merger.process->err();
    // one WARNING, after the stop: the newer start, or the old socket's close
    // when the merger saw it first
    EXPECT_TRUE(merger.process->wait_for_error("ended as a stop_force ends it", 60s));
    const std::string err = merger.process->err();
    EXPECT_EQ(count_of(err, "scan 1 cannot complete: input 0 started scan 2 over a new connection") +
                  count_of(err, "scan 1 cannot complete: the connection that brought input 0's records of it closed"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "ended as a stop_force ends it"), 1u) << err;
}

// Input 0's sender leaves scan 1 after a collect, keeping that socket open
// and silent (a shell whose error still holds it), and sends scan 2 over a
// new socket at once, 120 collects of 256 KiB, far past the 1 MiB budget,
// while input 1 sends both scans whole. The new socket is held back within
// the budget until scan 1's connection has sent nothing for the peer wait:
// then scan 1 ends, with one WARNING naming both scans, its stop goes out
// before scan 2's start, and scan 2 arrives whole, with no action taken.
TEST_P(ScanEndings, ANewSocketBehindAScanKeptOpenAndSilentWaitsWithinTheBudgetUntilThePeerWaitEndsThatScan) {
    constexpr int kCollects = 120;
    constexpr std::size_t kBytes = 256 * 1024, kBudget = 1 << 20;
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}, {"KEL_PEER_WAIT_MS", kel_test::scaled_ms(1000ms)}});
    auto old_socket = merger.sender(0);
    auto b = merger.sender(1);
    for (int n = 0; n <= 1; ++n) {
        const char* type = n == 0 ? "detector_scan_start" : "detector_scan_collect";
        old_socket->send_dumps(tagged(type, 1, 0, n));
        b->send_dumps(tagged(type, 1, 1, n));
    }
    std::vector<Value> got;
    while (got.size() < 2) {
        auto v = receive(*sink);
        ASSERT_TRUE(v) << merger.process->err();
        got.push_back(*v);
    }
    const std::size_t before = status_bytes(merger.process->pid(), "VmRSS");
    b->send_dumps(tagged("detector_scan_collect", 1, 1, 2));
    b->send_dumps(tagged("detector_scan_stop", 1, 1, 3));
    std::unique_ptr<Worker> fresh = merger.sender(0);  // its sends queue while the merger holds it back
    fresh->send_dumps(tagged("detector_scan_start", 2, 0, 0));
    for (int n = 1; n <= kCollects; ++n) fresh->send_dumps(tagged("detector_scan_collect", 2, 0, n, kBytes));
    fresh->send_dumps(tagged("detector_scan_stop", 2, 0, kCollects + 1));
    b->send_dumps(tagged("detector_scan_start", 2, 1, 0));
    for (int n = 1; n <= kCollects; ++n) b->send_dumps(tagged("detector_scan_collect", 2, 1, n));
    b->send_dumps(tagged("detector_scan_stop", 2, 1, kCollects + 1));
    for (const Value& v : until_stops(*sink, {1, 2})) got.push_back(v);

    bool aligned = true;
    EXPECT_EQ(rows_of(got, 1, aligned), (std::vector<std::string>{"detector_scan_start 1 0", "detector_scan_collect 1 1",
                                                                   "detector_scan_stop 1 null"}))
        << merger.process->err();
    const std::vector<std::string> rows2 = rows_of(got, 2, aligned);
    EXPECT_TRUE(aligned);
    ASSERT_EQ(rows2.size(), static_cast<std::size_t>(kCollects + 2)) << merger.process->err();
    EXPECT_EQ(rows2.front(), "detector_scan_start 2 0");
    EXPECT_EQ(rows2.back(), "detector_scan_stop 2 " + std::to_string(kCollects + 1));
    EXPECT_EQ(row(got[2]), "detector_scan_stop 1 null") << "scan 1's stop goes out before scan 2's start";
    const std::string err = merger.process->err();
    EXPECT_EQ(count_of(err, "scan 1 cannot complete: the connection that brought input 0's records of it has sent "
                            "nothing for " + kel_test::scaled_ms(1000ms) +
                            " ms while scan 2, which input 0 started over another connection, waits for it"),
              1u)
        << err;
    EXPECT_EQ(count_of(err, "WARNING"), 1u) << err;
    // what the merger may hold: its budget, its input queues (8 messages a
    // sender) and the message it reads ahead per input, not the 30 MiB sent
    const std::size_t peak = status_bytes(merger.process->pid(), "VmHWM");
    if (kPeakTells) {
        EXPECT_LT(peak - std::min(peak, before), kBudget + 20 * kBytes + 8 * 1024 * 1024) << "peak " << peak;
    }
}

// Scan 1 is open on both inputs (kept sockets with their routing ids, five
// collects each); then 20 other peers reach input 0 one after the other,
// each over a connection of its own: one message (a record no merger step
// takes, or bytes that do not decode), answered by nobody, and gone. Then
// five more collects and both stops. Other peers' connections, however
// many, never end or cut the scan: it arrives whole, and no merger kind
// tells a cut or a new connection of a sender.
TEST(OtherPeers, BesideAnOpenScanNeverEndItWhateverTheirNumber) {
    constexpr int kPeers = 20, kCollects = 10;
    const std::vector<std::string> kinds = {"AlignWorkerStopRun", "AlignWorkerStopRunAck", "kel_fabric",
                                            "error",              "error2",                "AlignWorkerRun"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        const bool aligned = kind != "error" && kind != "error2";  // the cycle mergers make unions per cycle
        auto sink = sink_of();
        Merger merger(kind, 2, {static_cast<int>(sink->port.as_int())}, {{"KEL_PEER_WAIT_MS", "600000"}});
        auto a = merger.sender(0), b = merger.sender(1);
        auto send_both = [&](const char* type, int n) {
            a->send_dumps(tagged(type, 1, 0, n));
            b->send_dumps(tagged(type, 1, 1, n));
        };
        std::vector<Value> got;
        auto take = [&](std::size_t rows) {
            while (got.size() < rows) {
                auto v = receive(*sink);
                if (!v) return false;
                got.push_back(*v);
            }
            return true;
        };
        send_both("detector_scan_start", 0);
        for (int n = 1; n <= kCollects / 2; ++n) send_both("detector_scan_collect", n);
        if (aligned) {
            ASSERT_TRUE(take(kCollects / 2 + 1)) << merger.process->err();
        }
        for (int k = 0; k < kPeers; ++k) {
            // its own socket and routing id; its message delivered after it closes
            Worker peer(kel::DEALER, "127.0.0.1", merger.inputs[0]);
            if (k % 3 == 0 && kind != "AlignWorkerRun") {  // the plain merger would merge any record
                peer.send_dumps(Map{{"type", "hello"}, {"scan_id", 1}, {"scan_type", "sweep"}, {"peer", k}});
            } else if (k % 3 == 1) {
                peer.send("bytes that do not decode");
            } else {
                peer.send_dumps(Value(k));  // no record
            }
        }
        for (int n = kCollects / 2 + 1; n <= kCollects; ++n) send_both("detector_scan_collect", n);
        send_both("detector_scan_stop", kCollects + 1);
        if (aligned) {
            ASSERT_TRUE(take(kCollects + 2)) << merger.process->err();
            for (int n = 0; n <= kCollects + 1; ++n) {
                EXPECT_EQ(got[n].get("in0"), Value(n)) << "row " << n << "\n" << merger.process->err();
                EXPECT_EQ(got[n].get("in1"), Value(n)) << "row " << n;
            }
            EXPECT_EQ(got.back().get("type"), Value("detector_scan_stop"));
        } else {
            // the stop of scan 1 closes it, with nothing told of a cut
            bool stopped = false;
            while (!stopped) {
                auto v = receive(*sink);
                ASSERT_TRUE(v) << merger.process->err();
                stopped = v->get("type") == Value("detector_scan_stop") && v->get("scan_id") == Value(1);
            }
        }
        const std::string err = merger.process->err();
        for (const char* told : {"crossed a cut", "cannot complete", "over a new connection", "not whole"})
            EXPECT_EQ(count_of(err, told), 0u) << told << "\n" << err;
    }
}

// Input 0's sender opens a socket of its own for each scan: socket A sends
// scan 1 (start, 20 collects of 16 KiB, stop), socket B at once scan 2
// likewise, socket C scan 3, and they close; input 1, one kept socket, sends
// the scans one record at a time, so input 0 is held at a 64 KiB budget.
// ZeroMQ reads B's and C's starts before A's last records: B's scan waits
// until A's stop, C's until B's, and every scan arrives whole, each row
// pairing the same message of both inputs. A's stop is often the last
// message left on the socket once A closed, and B's records wait behind C's
// start: neither may be taken for read out. (The sockets connect before any
// sends, so the merger sees their starts in the order sent.)
TEST_P(ScanEndings, AFreshSocketPerScanHeldAtTheBudgetGetsEveryScanWhole) {
    constexpr int kCollects = 20;
    constexpr std::array kScans = {1, 2, 3};
    constexpr std::size_t kBytes = 16 * 1024, kBudget = 64 * 1024;
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}, {"KEL_PEER_WAIT_MS", "600000"}});
    auto b = merger.sender(1);
    {
        // default linger: what each sent is delivered after it closes
        std::vector<std::unique_ptr<Worker>> sockets;
        for (std::size_t k = 0; k < kScans.size(); ++k)
            sockets.push_back(std::make_unique<Worker>(kel::DEALER, "127.0.0.1", merger.inputs[0]));
        for (std::size_t k = 0; k < kScans.size(); ++k) {
            Worker& socket = *sockets[k];
            const int scan = kScans[k];
            socket.send_dumps(tagged("detector_scan_start", scan, 0, 0));
            for (int n = 1; n <= kCollects; ++n) socket.send_dumps(tagged("detector_scan_collect", scan, 0, n, kBytes));
            socket.send_dumps(tagged("detector_scan_stop", scan, 0, kCollects + 1));
        }
    }
    std::vector<Value> got;
    for (int scan : kScans) {
        for (int n = 0; n <= kCollects + 1; ++n) {
            const char* type = n == 0 ? "detector_scan_start" : n <= kCollects ? "detector_scan_collect" : "detector_scan_stop";
            b->send_dumps(tagged(type, scan, 1, n));
            auto v = receive(*sink);
            ASSERT_TRUE(v) << "scan " << scan << " row " << n << "\n" << merger.process->err();
            got.push_back(*v);
        }
    }
    for (int scan : kScans) {
        bool aligned = true;
        const std::vector<std::string> rows = rows_of(got, scan, aligned);
        EXPECT_TRUE(aligned) << "scan " << scan << ": a merged row paired different messages\n" << merger.process->err();
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kCollects + 2)) << merger.process->err();
        EXPECT_EQ(rows.back(), "detector_scan_stop " + std::to_string(scan) + " " + std::to_string(kCollects + 1));
    }
    const std::string err = merger.process->err();
    EXPECT_EQ(count_of(err, "cannot complete"), 0u) << err;
    EXPECT_EQ(count_of(err, "crossed a cut"), 0u) << err;
}

// Two senders on input 0, each its own scans: A starts scan 1 (input 1
// too, so scan 1 goes out first), then B starts scan 2 and sends it whole at
// once, 30 collects of 128 KiB, then A sends the rest of scan 1 likewise,
// keeping its socket; input 1 sends both scans whole. ZeroMQ reads A's and
// B's records in turn, so past the 256 KiB budget scan 1 can only be read by
// holding B's records for scan 2, which waits for it. Scan 2 holds at most
// one endpoint queue of input 0's messages and the socket buffers' 1 MiB, and
// a message more (the merger's own count, in its WARNING): then scan 1 ends
// as a scan that cannot complete, told once naming scan 2, its stop before
// scan 2's start, its rows not mixed, and scan 2 arrives whole.
TEST_P(ScanEndings, TwoSendersOnOneInputHoldAtMostAnEndpointQueueForTheScanThatWaits) {
    constexpr int kCollects = 30, kQueue = 8;
    constexpr std::size_t kBytes = 128 * 1024, kBudget = 256 * 1024;
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)},
                   {"KEL_MERGER_QUEUE", std::to_string(kQueue)},
                   {"KEL_PEER_WAIT_MS", "600000"}});
    auto a = merger.sender(0);
    auto input1 = merger.sender(1);
    a->send_dumps(tagged("detector_scan_start", 1, 0, 0));
    input1->send_dumps(tagged("detector_scan_start", 1, 1, 0));
    std::vector<Value> got;
    auto first = receive(*sink);
    ASSERT_TRUE(first) << merger.process->err();
    got.push_back(*first);
    auto b = merger.sender(0);
    auto send_scan = [](Worker& w, int scan, int input, int from, std::size_t bytes) {
        for (int n = from; n <= kCollects + 1; ++n) {
            const char* type = n == 0 ? "detector_scan_start" : n <= kCollects ? "detector_scan_collect" : "detector_scan_stop";
            w.send_dumps(tagged(type, scan, input, n, n == 0 || n > kCollects ? 0 : bytes));
        }
    };
    send_scan(*b, 2, 0, 0, kBytes);
    send_scan(*a, 1, 0, 1, kBytes);
    send_scan(*input1, 1, 1, 1, 0);
    send_scan(*input1, 2, 1, 0, 0);
    for (const Value& v : until_stops(*sink, {1, 2})) got.push_back(v);

    bool aligned = true;
    const std::vector<std::string> rows1 = rows_of(got, 1, aligned), rows2 = rows_of(got, 2, aligned);
    const std::string err = merger.process->err();
    EXPECT_TRUE(aligned) << err;
    ASSERT_EQ(rows2.size(), static_cast<std::size_t>(kCollects + 2)) << err << rows1.size() << " rows of scan 1";
    EXPECT_EQ(rows2.front(), "detector_scan_start 2 0");
    EXPECT_EQ(rows2.back(), "detector_scan_stop 2 " + std::to_string(kCollects + 1));
    EXPECT_TRUE(prefix_then_stop(rows1, 1)) << err;
    EXPECT_LT(rows1.size(), static_cast<std::size_t>(kCollects + 2)) << err;
    auto at = [&](const std::string& r) {
        return std::find_if(got.begin(), got.end(), [&](const Value& v) { return row(v).rfind(r, 0) == 0; });
    };
    EXPECT_TRUE(at("detector_scan_stop 1") < at("detector_scan_start 2")) << "scan 1's stop goes out before scan 2's start";
    const std::string told = "scan 1 cannot complete within the byte budget: input 0 brings its records of it only in "
                             "turn with those of another connection, and the scans that wait for it there (scan 2 "
                             "first) hold ";
    ASSERT_EQ(count_of(err, told), 1u) << err;
    EXPECT_EQ(count_of(err, "cannot complete"), 1u) << err;
    // what scan 2 held of input 0 past the budget: one endpoint queue and the socket buffers (1 MiB:
    // 8 messages here), a message more, and at most the message a cycle may read ahead beside it
    const std::size_t held = std::stoul(err.substr(err.find(told) + told.size()));
    EXPECT_GE(held, static_cast<std::size_t>(kQueue + 2)) << err;
    EXPECT_LE(held, static_cast<std::size_t>(kQueue + 3)) << err;
    EXPECT_NE(err.find("more than an endpoint queue and the socket buffers of each connection they came over (" +
                       std::to_string(kQueue + 1) + " messages), while its sender goes on sending"),
              std::string::npos)
        << err;
}

// Input 0's connection (a kept socket with its routing id) is cut while
// scan 7 is open, its stop lost with it, and input 0 held at a 64 KiB
// budget with collects of scan 7 queued; the sender goes straight on with
// scans 8 to 13 back to back over its new connection, while input 1 sends
// the rest of scan 7 and then each record only once the row before it
// arrived. Scan 7 ends with its stop before the start of scan 8, and scans
// 8 to 13 arrive whole, in order.
TEST_P(ScanEndings, AStopLostInACutWhileTheSenderStreamsGoesOutBeforeItsNextStart) {
    constexpr int kCollects = 5, kFirst = 8, kLast = 13, kAhead = 8;
    constexpr std::size_t kBytes = 16 * 1024, kBudget = 64 * 1024;
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())},
                  {{"KEL_MERGER_QUEUE_BYTES", std::to_string(kBudget)}, {"KEL_PEER_WAIT_MS", "600000"}});
    kel_test::CutRelay relay(merger.inputs[0]);
    auto a = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", relay.port(), true, nullptr, std::nullopt,
                                      Worker::Options{{ZMQ_LINGER, 0}});
    auto b = merger.sender(1);
    auto type_of = [](int n) {
        return n == 0 ? "detector_scan_start" : n <= kCollects ? "detector_scan_collect" : "detector_scan_stop";
    };
    std::vector<std::string> rows;
    // scan 7: input 0 runs ahead of input 1 past the budget, and all it sent has passed the relay
    relay.watch("seven-last");
    a->send_dumps(tagged("detector_scan_start", 7, 0, 0));
    for (int n = 1; n <= kAhead; ++n) {
        Value r = tagged("detector_scan_collect", 7, 0, n, kBytes);
        if (n == kAhead) r["mark"] = "seven-last";
        a->send_dumps(r);
    }
    ASSERT_TRUE(relay.wait_passed(60s)) << merger.process->err();
    for (int n = 0; n <= 2; ++n) {
        b->send_dumps(tagged(n == 0 ? "detector_scan_start" : "detector_scan_collect", 7, 1, n));
        auto v = receive(*sink);
        ASSERT_TRUE(v) << merger.process->err();
        rows.push_back(row(*v));
    }
    relay.cut();  // scan 7's stop was on its way, and lost
    ASSERT_TRUE(relay.wait_accepted(2, 60s)) << "the sender did not reconnect through the relay";
    relay.watch("detector_scan_stop");
    for (int scan = kFirst; scan <= kLast; ++scan)
        for (int n = 0; n <= kCollects + 1; ++n)
            a->send_dumps(tagged(type_of(n), scan, 0, n, n == 0 || n > kCollects ? 0 : kBytes));
    ASSERT_TRUE(relay.wait_passed(60s)) << "scan 8 did not reach the merger\n" << merger.process->err();
    // the rest of scan 7 at once, then scans 8 to 13 one record a row
    for (int n = 3; n <= kAhead; ++n) b->send_dumps(tagged("detector_scan_collect", 7, 1, n));
    b->send_dumps(tagged("detector_scan_stop", 7, 1, kAhead + 1));
    for (int scan = kFirst; scan <= kLast; ++scan) {
        for (int n = 0; n <= kCollects + 1; ++n) {
            b->send_dumps(tagged(type_of(n), scan, 1, n));
            const std::string mine = std::string(type_of(n)) + " " + std::to_string(scan) + " " + std::to_string(n);
            while (std::find(rows.begin(), rows.end(), mine) == rows.end()) {
                auto v = receive(*sink);
                ASSERT_TRUE(v) << "no row " << mine << "\n" << merger.process->err();
                rows.push_back(row(*v));
            }
        }
    }
    // scan 7's rows up to the cut, its stop, then every later scan whole, one after the other
    const auto stop7 = std::find(rows.begin(), rows.end(), "detector_scan_stop 7 null");
    ASSERT_NE(stop7, rows.end()) << merger.process->err();
    std::vector<std::string> later(stop7 + 1, rows.end()), expected;
    for (int scan = kFirst; scan <= kLast; ++scan)
        for (int n = 0; n <= kCollects + 1; ++n)
            expected.push_back(std::string(type_of(n)) + " " + std::to_string(scan) + " " + std::to_string(n));
    EXPECT_EQ(later, expected) << merger.process->err();
    for (auto it = rows.begin(); it != stop7; ++it) {
        const std::size_t at = it->find(' ');
        EXPECT_EQ(it->substr(at + 1, it->find(' ', at + 1) - at - 1), "7") << *it << "\n" << merger.process->err();
    }
    EXPECT_TRUE(merger.process->wait_for_error("scan 7 crossed a cut connection", 60s)) << merger.process->err();
}

INSTANTIATE_TEST_SUITE_P(Merger, ScanEndings, ::testing::ValuesIn(kStopKinds),
                         [](const auto& info) { return info.param; });
