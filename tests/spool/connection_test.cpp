// The store's client against servers that are down, restarted or replaced.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <future>

#include "kel/spool.hpp"
#include "kel_test/paced_relay.hpp"
#include "kel_test/time_factor.hpp"
#include "kel_test/ports.hpp"
#include "kel_test/redis.hpp"

namespace {

using kel::Map;
using kel::Value;

Value collect(int n) { return Map{{"type", "detector_scan_collect"}, {"scan_id", "RUN1"}, {"n", n}}; }

TEST(SpoolConnection, ADownServerFailsTheFirstOperationNotTheSetUp) {
    const int port = kel_test::free_port();  // nothing listens there
    ASSERT_NO_THROW(kel::kel_spool_init("127.0.0.1", port, 0));
    try {
        kel::kel_spool_write("RUN1", collect(0));
        FAIL() << "no error";
    } catch (const kel::SpoolError& e) {
        EXPECT_EQ(e.server, "127.0.0.1:" + std::to_string(port) + "/0");
        EXPECT_EQ(e.command, "RPUSH");
        EXPECT_EQ(e.key, "RUN1");
        EXPECT_NE(e.reason.find("cannot connect"), std::string::npos) << e.what();
    }
    EXPECT_THROW(kel::kel_spool_keys(), kel::SpoolError);
}

TEST(SpoolConnection, InitMovesEveryLaterOperationToTheNewServer) {
    kel_test::RedisServer first, second;
    kel::kel_spool_init("127.0.0.1", first.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));
    auto before = kel::kel_spool_context();
    kel::kel_spool_init("127.0.0.1", second.port(), 0);
    EXPECT_NE(kel::kel_spool_context(), before);
    kel::kel_spool_write("RUN1", collect(1));
    kel::kel_spool_context()->command({"RPUSH", kel::kSpoolIdList, "RUN1"});
    EXPECT_EQ(kel_test::RedisProbe(first.port()).length("RUN1"), 1);
    EXPECT_EQ(kel_test::RedisProbe(first.port()).length("id_list"), 0);
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), kel::List{collect(1)});
    EXPECT_EQ(kel_test::RedisProbe(second.port()).length("id_list"), 1);
}

TEST(SpoolConnection, ARestartedServerGetsEachLaterRecordOnce) {
    kel_test::RedisServer redis;
    kel::kel_spool_init("127.0.0.1", redis.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));  // the connection is open now
    redis.restart();                            // and its server gone; the new one is empty
    kel::kel_spool_write("RUN1", collect(1));
    kel::kel_spool_write("RUN1", collect(2));
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), (kel::List{collect(1), collect(2)}));
}

TEST(SpoolConnection, AStoppedServerFailsEachOperationUntilItIsBack) {
    kel_test::RedisServer redis;
    kel::kel_spool_init("127.0.0.1", redis.port(), 0);
    kel::kel_spool_write("RUN1", collect(0));
    redis.stop();
    EXPECT_THROW(kel::kel_spool_write("RUN1", collect(1)), kel::SpoolError);
    EXPECT_THROW(kel::kel_spool_write("RUN1", collect(2)), kel::SpoolError);
    redis.restart();
    kel::kel_spool_write("RUN1", collect(3));
    EXPECT_EQ(kel::kel_spool_get_all("RUN1"), kel::List{collect(3)});
}

}  // namespace

namespace {

// A server that answers a connection's SELECT, then closes it while the next
// command is still being written (the first `connections` connections).
class ClosingServer {
public:
    explicit ClosingServer(int connections) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) return;  // no further connection came
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                ++accepted;
                char buf[4096];
                std::string got;
                while (std::count(got.begin(), got.end(), '\n') < 5) {  // *2 $6 SELECT $1 <db>
                    ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    got.append(buf, static_cast<std::size_t>(n));
                }
                ::write(fd, "+OK\r\n", 5);
                ::read(fd, buf, sizeof buf);  // the start of the next command
                ::close(fd);                  // unread bytes: the peer is reset
            }
        });
    }
    ~ClosingServer() {
        thread_.join();
        ::close(listener_);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    int listener_;
    std::thread thread_;
};

}  // namespace

TEST(SpoolConnection, ACommandWhoseSendingFailsIsSentOnceMoreOnANewConnectionThenReported) {
    ClosingServer server(2);
    kel::kel_spool_init("127.0.0.1", server.port, 0);
    Value big = collect(0);
    big["frame"] = kel::Bytes(std::string(32 << 20, 'x'));  // more than the socket buffers hold
    try {
        kel::kel_spool_write("RUN1", big);
        FAIL() << "no error";
    } catch (const kel::SpoolError& e) {
        EXPECT_NE(e.reason.find("cannot send"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.accepted, 2);
}

TEST(SpoolConnection, AServerThatNeverAnswersIsReportedAfterTheCommandTimeOut) {
    // A listener that takes connections and never reads or answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 4);

    kel::RedisClient client("127.0.0.1", ntohs(addr.sin_port), 0, {std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    try {
        client.command({"LLEN", "RUN1"}, "RUN1");
        FAIL() << "no error";
    } catch (const kel::SpoolError& e) {
        EXPECT_EQ(e.command, "LLEN");  // its new connection waited in selecting the database
        EXPECT_NE(e.reason.find("no answer"), std::string::npos) << e.what();
    }
    ::close(listener);
}

namespace {

// An answer far longer in coming than the command time-out, through a link
// that passes it on at a steady pace (it takes two time-outs and more on any
// machine): the server answers all along, and the answer arrives whole.
// The server frozen (SIGSTOP) in the middle of a longer one: the command
// fails once nothing more has come for the time-out, saying so.
struct LongAnswerCase {
    const char* name;
    bool freeze;
};
void PrintTo(const LongAnswerCase& c, std::ostream* os) { *os << c.name; }

class LongAnswer : public ::testing::TestWithParam<LongAnswerCase> {};

TEST_P(LongAnswer, TheCommandTimeOutBoundsSilenceNotTheTransfer) {
    using namespace std::chrono_literals;
    const auto timeout = kel_test::scaled(1000ms);
    constexpr std::size_t piece = 128 << 10, record = 1 << 20;
    constexpr auto gap = 50ms;
    kel_test::RedisServer redis;
    kel_test::RedisProbe probe(redis.port());
    // Frozen: far more than the kernel's buffers hold, so the server is
    // still sending when it stops.
    const std::size_t records =
        GetParam().freeze ? 32 : static_cast<std::size_t>(2 * timeout / gap + 1) * piece / record + 1;
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < records; ++i) {
        stored.emplace_back(record, static_cast<char>('a' + i % 26));
        probe.command({"RPUSH", "RUN1", stored.back()});
    }
    kel_test::PacedRelay link(redis.port(), piece, gap);
    kel::RedisClient client("127.0.0.1", link.port(), 0, {kel_test::scaled(2000ms), timeout});
    auto read = std::async(std::launch::async, [&] { return client.command({"LRANGE", "RUN1", "0", "-1"}, "RUN1"); });
    if (!GetParam().freeze) {
        const kel::RedisReply reply = read.get();
        ASSERT_EQ(reply.size(), records);
        for (std::size_t i = 0; i < records; ++i) EXPECT_EQ(reply.element(i).view(), stored[i]) << i;
        return;
    }
    // Some of the answer has come: the server is in the middle of it.
    while (!link.wait_passed(2 * piece, 100ms)) {
        if (read.wait_for(0s) == std::future_status::ready) {
            ASSERT_NO_THROW(read.get());
            FAIL() << "the answer came whole before the server was frozen";
        }
    }
    redis.pause();
    try {
        read.get();
        ADD_FAILURE() << "no error";
    } catch (const kel::SpoolError& e) {
        EXPECT_EQ(e.command, "LRANGE");
        EXPECT_TRUE(e.maybe_applied);
        EXPECT_NE(e.reason.find("the answer stopped after "), std::string::npos) << e.what();
        EXPECT_NE(e.reason.find(" bytes: nothing more for " + std::to_string(timeout.count()) + " ms"),
                  std::string::npos)
            << e.what();
    }
    redis.resume();
}

INSTANTIATE_TEST_SUITE_P(Spool, LongAnswer,
                         ::testing::Values(LongAnswerCase{"streaming", false}, LongAnswerCase{"frozen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
