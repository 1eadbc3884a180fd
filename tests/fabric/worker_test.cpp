#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kel/fabric.hpp"
#include "kel_test/child_process.hpp"
#include "kel_test/ports.hpp"

using kel::Value;
using kel::Worker;
using namespace std::chrono_literals;

namespace {

Value record(const Value& scan_type) {
    Value m;
    m["type"] = "detector_scan_collect";
    m["scan_id"] = 7;
    m["scan_type"] = scan_type;
    return m;
}

// Receives one message on a ROUTER; nothing when none arrived within the wait
// (long where a message is expected, short where its absence is checked).
std::optional<Value> recv_routed(Worker& router, long timeout_ms = 10000) {
    if (!router.poll_in(timeout_ms)) return std::nullopt;
    router.recv();  // identity
    return router.recv_loads();
}

// Runs `check` in a forked child (a process with no context of its own yet);
// expects it to return 0 (an error thrown counts as a failure).
void expect_in_child(const std::function<int()>& check) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 99;
        try {
            code = check();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

TEST(Worker, AddressTakesThePortAsNumberOrText) {
    EXPECT_EQ(Worker::address("0.0.0.0", 6378), "tcp://0.0.0.0:6378");
    EXPECT_EQ(Worker::address("127.0.0.1", "6378"), Worker::address("127.0.0.1", 6378));
}

TEST(Worker, DealerToRouterAndRepliesById) {
    int port = kel_test::free_port();
    Worker router(kel::ROUTER, "127.0.0.1", port, false);
    Worker dealer(kel::DEALER, "127.0.0.1", std::to_string(port));
    Value m = record("ladder");
    m["nested"] = kel::Map{{"a", kel::List{1, 2.5, "x"}}};
    dealer.send_dumps(m);
    kel::Bytes id = router.recv();
    EXPECT_EQ(router.recv_loads(), m);
    router.send_dumps_id(id, m);
    EXPECT_EQ(dealer.recv_loads(), m);
    router.send_string_back(id, "détecteur");
    EXPECT_EQ(dealer.recv_string(), "d\xc3\xa9tecteur");
    router.send_dumps_id(id, "stream end ack");
    EXPECT_EQ(dealer.recv_loads(), Value("stream end ack"));
}

// Every DEALER and REQ socket carries a routing id of its own, which its
// ROUTER sees: the same across messages of one socket, another for a second
// socket or for the socket made anew, never one ZeroMQ would make up (those
// begin with a zero byte).
TEST(Worker, EachSendingSocketHasARoutingIdOfItsOwn) {
    for (int type : {kel::DEALER, kel::REQ}) {
        SCOPED_TRACE(type == kel::DEALER ? "DEALER" : "REQ");
        int port = kel_test::free_port();
        Worker router(kel::ROUTER, "127.0.0.1", port, false);
        auto id_at_router = [&](Worker& sender) {
            sender.send_dumps(Value(1));
            std::vector<kel::Bytes> frames = router.recv_multipart();
            EXPECT_EQ(frames.size(), type == kel::REQ ? 3u : 2u);  // REQ adds an empty delimiter frame
            return std::string(frames.front().view());
        };
        Worker first(type, "127.0.0.1", port), second(type, "127.0.0.1", port);
        const std::string id = id_at_router(first);
        EXPECT_EQ(id, first.routing_id());
        ASSERT_FALSE(id.empty());
        EXPECT_NE(id.front(), '\0');
        EXPECT_NE(id_at_router(second), id);
        first.renew();
        EXPECT_NE(first.routing_id(), id);
        EXPECT_EQ(id_at_router(first), first.routing_id());
    }
}

TEST(Worker, FilteredSendsFollowTheFilterTable) {
    struct Case {
        const char* name;
        Worker::Filter filter;
        Value scan_type;  // null with `missing` set: no scan_type key
        bool missing;
        bool delivered;
    };
    std::vector<Case> cases = {
        {"match", kel::List{"ladder"}, "ladder", false, true},
        {"other type", kel::List{"ladder"}, "sweep", false, false},
        {"case differs", kel::List{"sweep"}, "Sweep", false, false},
        {"number is not its text", kel::List{"1"}, 1, false, false},
        {"null scan_type", kel::List{"ladder"}, Value(), false, false},
        {"empty filter", kel::List{}, "ladder", false, false},
        {"no filter", std::nullopt, "anything", false, true},
        {"no filter, no scan_type", std::nullopt, Value(), true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int port = kel_test::free_port();
        Worker router(kel::ROUTER, "127.0.0.1", port, false);
        Worker out(kel::DEALER, "127.0.0.1", port, true, nullptr, c.filter);
        Value m;
        m["type"] = "detector_scan_collect";
        if (!c.missing) m["scan_type"] = c.scan_type;
        out.send_dumps(m);
        auto got = recv_routed(router, c.delivered ? 10000 : 300);
        EXPECT_EQ(got.has_value(), c.delivered);
        if (got) {
            EXPECT_EQ(*got, m);
        }
    }
}

TEST(Worker, FilteredSendWithoutScanTypeFailsAndStaysUsable) {
    int port = kel_test::free_port();
    Worker router(kel::ROUTER, "127.0.0.1", port, false);
    Worker out(kel::DEALER, "127.0.0.1", port, true, nullptr, kel::List{"ladder"});
    Value bare;
    bare["type"] = "detector_scan_stop";
    EXPECT_THROW(out.send_dumps(bare), kel::KeyError);
    EXPECT_THROW(out.send_dumps(Value("text")), kel::TypeError);
    EXPECT_FALSE(recv_routed(router, 100).has_value());
    // the identity-addressed send ignores the filter; the next filtered send works
    out.send_dumps(record("ladder"));
    EXPECT_EQ(recv_routed(router), record("ladder"));
}

TEST(Worker, RecvLoadsRejectsAFrameThatIsNotAValueAndGoesOn) {
    int port = kel_test::free_port();
    Worker pull(kel::PULL, "127.0.0.1", port, false);
    Worker push(kel::PUSH, "127.0.0.1", port);
    push.send("detector_scan_stop_ok");
    push.send(std::string("\x5a\xff\xff\xff\xff", 5));
    push.send_dumps(record("x"));
    EXPECT_THROW(pull.recv_loads(), kel::DecodeError);
    EXPECT_THROW(pull.recv_loads(), kel::DecodeError);
    EXPECT_EQ(pull.recv_loads(), record("x"));
}

TEST(Worker, JsonFramesAndMultipart) {
    int port = kel_test::free_port();
    Worker pull(kel::PULL, "127.0.0.1", port, false);
    Worker push(kel::PUSH, "127.0.0.1", port);
    Value v;
    v["b"] = 1;
    v["a"] = kel::List{"x"};
    push.send_json(v);
    EXPECT_EQ(pull.recv_string(), R"({"b": 1, "a": ["x"]})");
    push.send("one", ZMQ_SNDMORE);
    push.send("two");
    auto frames = pull.recv_multipart();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].view(), "two");
    push.send_json(v);
    EXPECT_EQ(pull.recv_json(0), v);
}

TEST(Worker, AcrossProcessesForEachSocketPair) {
    {  // DEALER to a ROUTER in another process
        int port = kel_test::free_port();
        kel_test::ChildProcess peer(kel_test::bin("worker_peer"), {"router-echo", std::to_string(port), "2"});
        ASSERT_TRUE(peer.wait_for_output("ready", 5s));
        Worker dealer(kel::DEALER, "127.0.0.1", port);
        for (int i = 0; i < 2; ++i) {
            Value m = record("ladder");
            m["index"] = i;
            dealer.send_dumps(m);
            EXPECT_EQ(dealer.recv_loads(), m);
        }
        EXPECT_EQ(peer.wait(5s), 0);
    }
    {  // REQ to REP
        int port = kel_test::free_port();
        kel_test::ChildProcess peer(kel_test::bin("worker_peer"), {"rep-echo", std::to_string(port), "1"});
        ASSERT_TRUE(peer.wait_for_output("ready", 5s));
        Worker req(kel::REQ, "127.0.0.1", port);
        Value cmd;
        cmd["type"] = "status";
        req.send_dumps(cmd);
        EXPECT_EQ(req.recv_loads(), cmd);
        EXPECT_EQ(peer.wait(5s), 0);
    }
    {  // PUSH (bound, other process) to PULL (connects)
        int port = kel_test::free_port();
        kel_test::ChildProcess peer(kel_test::bin("worker_peer"), {"push", std::to_string(port), "3"});
        ASSERT_TRUE(peer.wait_for_output("ready", 5s));
        Worker pull(kel::PULL, "127.0.0.1", port);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(pull.recv_loads().at("index"), Value(i));
        EXPECT_EQ(peer.wait(10s), 0);
    }
}

TEST(Worker, OneContextPerProcessAndAForkedChildMakesItsOwn) {
    Worker a(kel::PUSH, "127.0.0.1", kel_test::free_port(), false);
    Worker b(kel::PULL, "127.0.0.1", kel_test::free_port(), false);
    auto table = Worker::contexts();
    ASSERT_EQ(table.count(::getpid()), 1u);
    EXPECT_EQ(a.sock.get(zmq::sockopt::type), ZMQ_PUSH);
    const std::size_t before = table.size();

    zmq::context_t own;
    Worker c(kel::PUSH, "127.0.0.1", kel_test::free_port(), false, &own);
    EXPECT_EQ(Worker::contexts(), table);  // an explicit context leaves the table alone
    c.close();
    b.close();
    EXPECT_EQ(Worker::contexts(), table);  // closing changes nothing

    expect_in_child([&] {
        Worker w(kel::PUSH, "127.0.0.1", kel_test::free_port(), false);
        auto t = Worker::contexts();
        if (t.size() != before + 1 || !t.count(::getpid())) return 1;
        if (t.at(::getpid()) == table.at(::getppid())) return 2;
        return 0;
    });
}

TEST(Worker, ConstructionFailuresReachTheCaller) {
    int port = kel_test::free_port();
    Worker first(kel::ROUTER, "127.0.0.1", port, false);
    EXPECT_THROW(Worker(kel::ROUTER, "127.0.0.1", port, false), zmq::error_t);
    EXPECT_THROW(Worker(kel::DEALER, "not an address!", port), zmq::error_t);
    EXPECT_THROW(Worker(99, "127.0.0.1", port), zmq::error_t);
}

TEST(Worker, ASignalWhileSocketsAreMadeFailsNoBindConnectOrWatch) {
    // A node that gets SIGTERM while it sets up its sockets goes on to its
    // own stop flag: the signal must not turn into a failed bind. Signals
    // here come without SA_RESTART, as a node's stop handler sets them.
    struct sigaction quiet {};
    struct sigaction before {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &before), 0);
    const pthread_t target = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) ::pthread_kill(target, SIGUSR1);
    });
    int made = 0;
    try {
        for (; made < 300; ++made) {
            const int port = kel_test::free_port();
            Worker bound(kel::PULL, "127.0.0.1", port, false);
            Worker connected(kel::PUSH, "127.0.0.1", port, true);
            kel::ConnectionWatch watch(connected);
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "after " << made << " sets: " << e.what();
    }
    done = true;
    signaller.join();
    ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(Worker, OptionsAreSetBeforeTheSocketBinds) {
    int port = kel_test::free_port();
    Worker router(kel::ROUTER, "127.0.0.1", port, false, nullptr, std::nullopt, Worker::Options{{ZMQ_RCVHWM, 4}, {ZMQ_LINGER, 0}});
    EXPECT_EQ(router.sock.get(zmq::sockopt::rcvhwm), 4);
    EXPECT_EQ(router.sock.get(zmq::sockopt::linger), 0);
    EXPECT_THROW(Worker(kel::DEALER, "127.0.0.1", port, true, nullptr, std::nullopt, Worker::Options{{-5, 1}}), zmq::error_t);
}

TEST(Worker, SixtyFourBitOptionsGoInTheirOwnWidth) {
    const std::int64_t beyond_int = std::int64_t{1} << 40;
    // I/O thread 0 (the only one here) and a bit far beyond the int range
    Worker w(kel::DEALER, "127.0.0.1", kel_test::free_port(), true, nullptr, std::nullopt,
             Worker::Options{{ZMQ_AFFINITY, beyond_int | 1}, {ZMQ_MAXMSGSIZE, beyond_int + 1}});
    EXPECT_EQ(w.sock.get(zmq::sockopt::affinity), static_cast<std::uint64_t>(beyond_int | 1));
    EXPECT_EQ(w.sock.get(zmq::sockopt::maxmsgsize), beyond_int + 1);
    EXPECT_THROW(w.setsockopt(ZMQ_SNDHWM, beyond_int), std::out_of_range);
    w.setsockopt(ZMQ_SNDHWM, 5);
    EXPECT_EQ(w.sock.get(zmq::sockopt::sndhwm), 5);
}

TEST(Worker, IoThreadsAreSetBeforeTheProcessContextIsMade) {
    expect_in_child([] {  // a fresh process context
        if (Worker::set_io_threads(2) != 2 || Worker::io_threads() != 2) return 1;
        Worker a(kel::DEALER, "127.0.0.1", kel_test::free_port());
        if (Worker::set_io_threads(3) != 2) return 2;  // too late: the context keeps its two
        return 0;
    });
}

TEST(ProcessSetup, LargeBlocksComeFromTheHeapAndStayInTheProcess) {
    kel::keep_large_blocks();
    const std::size_t mapped = mallinfo2().hblkhd;
    void* frame = std::malloc(8 << 20);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(mallinfo2().hblkhd, mapped) << "an 8 MiB block was mapped on its own";
    std::free(frame);
}

TEST(ProcessSetup, BlocksOneThreadFreedServeAnotherThread) {
    // A fresh process: one thread fills 64 MiB and frees it, then the main
    // thread fills 64 MiB. One heap for both holds 64 MiB; a heap per thread
    // would keep each thread's peak, 128 MiB.
    constexpr std::size_t kMiB = 1 << 20;
    kel_test::ChildProcess probe(kel_test::bin("heap_peaks"), {"64"});
    ASSERT_EQ(probe.wait(std::chrono::seconds(60)), 0) << probe.err();
    const std::size_t heap = std::stoull(probe.out());
    EXPECT_LT(heap, 80 * kMiB) << "the heap holds " << heap / kMiB << " MiB";
}
