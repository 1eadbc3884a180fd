// When a stop merger ends a scan by itself, each merger kind run as operators
// run it (kel_run, kel_fabric) over real sockets: only when the scan can never
// complete. A live input that is slow beside one past the byte budget gets
// every row (the fast sender waits, the merger's memory stays bounded); an
// input whose sender is gone (no connection for the peer wait) ends the scans
// that wait for it, with one WARNING; a TCP connection cut once under open
// scans, the sender's socket kept, is the same sender; the stop that ends a
// scan left for a newer start goes out before that start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "merger_process.hpp"
#include "kel_test/time_factor.hpp"

using namespace merger_process;

namespace {

const std::vector<std::string> kStopKinds = {"AlignWorkerStopRun", "AlignWorkerStopRunAck", "kel_fabric"};

// A TCP relay between a sender and a merger input that can cut the
// connection it carries, once or more; the sender's ZeroMQ reconnects through
// it to a new connection to the merger.
class CutProxy {
public:
    explicit CutProxy(int target) : target_(target), port_(kel_test::free_port()) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = address(port_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0)
            throw std::runtime_error("proxy cannot listen");
        if (::pipe(wake_) != 0) throw std::runtime_error("proxy pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~CutProxy() {
        stop_ = true;
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        thread_.join();
        close_pair();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    int port() const { return port_; }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Cuts the connection it carries now (both sides closed at once).
    void cut() {
        cut_ = true;
        char c = 0;
        (void)!::write(wake_[1], &c, 1);
        while (cut_) std::this_thread::sleep_for(1ms);
    }

private:
    static sockaddr_in address(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    void close_pair() {
        if (client_ >= 0) ::close(client_);
        if (server_ >= 0) ::close(server_);
        client_ = server_ = -1;
    }
    // Copies what `from` has; false when it closed.
    static bool relay(int from, int to) {
        char buf[65536];
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            if (client_ >= 0) fds.push_back({client_, POLLIN, 0}), fds.push_back({server_, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                char c;
                (void)!::read(wake_[0], &c, 1);
                if (cut_) {
                    close_pair();
                    cut_ = false;
                }
                continue;
            }
            if (fds[1].revents & POLLIN) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) continue;
                close_pair();
                const int s = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a = address(target_);
                if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(c);
                    ::close(s);
                    continue;
                }
                client_ = c;
                server_ = s;
                ++accepted_;
                continue;
            }
            if (client_ >= 0 && (((fds[2].revents & (POLLIN | POLLHUP)) && !relay(client_, server_)) ||
                                 ((fds[3].revents & (POLLIN | POLLHUP)) && !relay(server_, client_))))
                close_pair();
        }
    }

    int target_, port_;
    int listener_ = -1, wake_[2] = {-1, -1};
    int client_ = -1, server_ = -1;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false}, cut_{false};
    std::thread thread_;
};

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the sanitizer's quarantine, so a process's peak
// memory says nothing of what it holds there; the rows still tell.
constexpr bool kPeakTells = false;
#else
constexpr bool kPeakTells = true;
#endif

// The resident memory of a process, and its peak, in bytes.
std::size_t status_bytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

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
        {"before its start", 0, {"detector_scan_stop 7 null"}, "its detector_scan_start"},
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
        for (const Value& v : until_stops(*sink, {7})) rows.push_back(row(v));
        EXPECT_EQ(rows, r.expected) << merger.process->err();
        EXPECT_TRUE(merger.process->wait_for_error("has had no connection for", 60s));  // written after the stop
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

// Input 0's sender reaches the merger through a relay that cuts its TCP
// connection once, while scans 7 and 8 are open; its socket is kept, so
// ZeroMQ reconnects it as the same sender: its start of scan 9 over the
// connection made anew leaves nothing, and all three scans arrive whole.
TEST_P(ScanEndings, ATcpConnectionCutOnceUnderTwoOpenScansLosesNothing) {
    auto sink = sink_of();
    Merger merger(GetParam(), 2, {static_cast<int>(sink->port.as_int())});
    CutProxy proxy(merger.inputs[0]);
    auto a = std::make_unique<Worker>(kel::DEALER, "127.0.0.1", proxy.port(), true, nullptr, std::nullopt,
                                      Worker::Options{{ZMQ_LINGER, 0}});
    auto b = merger.sender(1);
    auto both = [&](const char* type, int scan, int n) {
        for (auto* s : {a.get(), b.get()}) s->send_dumps(record(type, scan, n));
    };
    for (int scan : {7, 8}) {
        both("detector_scan_start", scan, 0);
        both("detector_scan_collect", scan, 1);
    }
    std::vector<Value> got;
    while (got.size() < 4) {  // both starts and first collects went out: everything sent so far was read
        auto r = receive(*sink);
        ASSERT_TRUE(r) << merger.process->err();
        got.push_back(*r);
    }
    proxy.cut();
    both("detector_scan_start", 9, 0);
    both("detector_scan_collect", 9, 1);
    for (int scan : {7, 8, 9}) both("detector_scan_collect", scan, 2);
    for (int scan : {7, 8, 9}) both("detector_scan_stop", scan, 3);
    for (const Value& v : until_stops(*sink, {7, 8, 9})) got.push_back(v);
    for (int scan : {7, 8, 9}) {
        const std::string id = std::to_string(scan);
        std::vector<std::string> rows;
        for (const Value& v : got)
            if (v.get("scan_id") == Value(scan)) rows.push_back(row(v));
        EXPECT_EQ(rows, (std::vector<std::string>{"detector_scan_start " + id + " 0", "detector_scan_collect " + id + " 1",
                                                  "detector_scan_collect " + id + " 2", "detector_scan_stop " + id + " 3"}))
            << merger.process->err();
    }
    EXPECT_EQ(proxy.accepted(), 2) << "the sender did not reconnect through the relay";
    EXPECT_EQ(count_of(merger.process->err(), "WARNING"), 0u) << merger.process->err();
}

// Scan 1 is open on both inputs; input 0's sender makes its socket anew
// (the old one stays open) and starts scan 2, as input 1 does. Scan 1 cannot
// complete: its stop goes out before the start of scan 2.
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
    EXPECT_TRUE(merger.process->wait_for_error("started scan 2 over a new connection", 60s));  // after the stop
    EXPECT_EQ(count_of(merger.process->err(), "started scan 2 over a new connection"), 1u) << merger.process->err();
}

INSTANTIATE_TEST_SUITE_P(Merger, ScanEndings, ::testing::ValuesIn(kStopKinds),
                         [](const auto& info) { return info.param; });
