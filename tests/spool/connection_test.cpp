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

#include "kel/spool.hpp"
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
