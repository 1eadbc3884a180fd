// PacedOutput against a ROUTER sink on its own context: a sink that keeps
// taking gets everything, however long past the peer wait that takes; a sink
// that takes nothing is declared gone after the wait; a stop ends any wait.
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "kel/fabric/paced_output.hpp"
#include "kel_test/ports.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Paced;

constexpr std::size_t kFrameBytes = 32 * 1024;

kel::Buffer frame_numbered(std::uint32_t n) {
    std::vector<std::byte> bytes(kFrameBytes, std::byte{0});
    std::memcpy(bytes.data(), &n, sizeof n);
    return kel::Buffer::copy_of(bytes.data(), bytes.size());
}

// A ROUTER on 127.0.0.1 that reads one message per `pace` while `reading`.
class SlowSink {
public:
    explicit SlowSink(std::chrono::milliseconds pace) : socket_(context_, zmq::socket_type::router) {
        socket_.set(zmq::sockopt::rcvhwm, 10);
        socket_.set(zmq::sockopt::rcvbuf, 64 * 1024);
        port_ = kel_test::free_port();
        socket_.bind("tcp://127.0.0.1:" + std::to_string(port_));
        thread_ = std::thread([this, pace] {
            while (!done_) {
                if (!reading_) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
                if (zmq::poll(&item, 1, 50ms) == 0) continue;
                zmq::message_t identity, payload;
                (void)socket_.recv(identity);
                (void)socket_.recv(payload);
                std::uint32_t n = 0;
                std::memcpy(&n, payload.data(), sizeof n);
                if (n != received_) in_order_ = false;
                ++received_;
                std::this_thread::sleep_for(pace);
            }
        });
    }
    ~SlowSink() {
        done_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    void pause() { reading_ = false; }
    std::uint32_t received() const { return received_; }
    bool in_order() const { return in_order_; }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    int port_ = 0;
    std::atomic<bool> reading_{true}, done_{false}, in_order_{true};
    std::atomic<std::uint32_t> received_{0};
    std::thread thread_;
};

TEST(PacedOutput, ASlowSinkGetsEveryFrameLongAfterThePeerWait) {
    SlowSink sink(5ms);
    kel::Worker out(kel::DEALER, "127.0.0.1", kel::Value(sink.port()), true, nullptr, std::nullopt,
                    kel::paced_output_options());
    // 1000 frames at one per 5 ms take 5 s or more: five times the wait.
    kel::PacedOutput paced(out, {}, 1s);
    constexpr std::uint32_t kFrames = 1000;
    for (std::uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(paced.send(frame_numbered(n)), Paced::done) << "frame " << n;
    EXPECT_EQ(paced.drain(), Paced::done);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sink.received() < kFrames && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sink.received(), kFrames);
    EXPECT_TRUE(sink.in_order());
    EXPECT_EQ(paced.sent(), kFrames);
}

TEST(PacedOutput, ASinkThatTakesNothingIsGoneAfterTheWaitAndAStopEndsAnyWait) {
    SlowSink sink(0ms);
    sink.pause();
    kel::Worker out(kel::DEALER, "127.0.0.1", kel::Value(sink.port()), true, nullptr, std::nullopt,
                    kel::paced_output_options());
    kel::PacedOutput paced(out, {}, 300ms);
    Paced last = Paced::done;
    for (std::uint32_t n = 0; n < 100000 && last == Paced::done; ++n) last = paced.send(frame_numbered(n));
    EXPECT_EQ(last, Paced::gone);
    EXPECT_EQ(paced.drain(), Paced::gone);

    std::atomic<bool> stop{false};
    kel::PacedOutput stoppable(out, [&] { return stop.load(); }, 1h);
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    EXPECT_EQ(stoppable.send(frame_numbered(0)), Paced::stopped);
    EXPECT_EQ(stoppable.wait_readable(), Paced::stopped);
    stopper.join();
}

TEST(PacedOutput, AnOutputWithNoPeerIsGoneAfterTheWait) {
    const int port = kel_test::free_port();
    kel::Worker out(kel::DEALER, "127.0.0.1", kel::Value(port), true, nullptr, std::nullopt,
                    kel::paced_output_options());
    kel::PacedOutput paced(out, {}, 200ms);
    Paced last = Paced::done;
    for (std::uint32_t n = 0; n < 1000 && last == Paced::done; ++n) last = paced.send(frame_numbered(n));
    EXPECT_EQ(last, Paced::gone);
    EXPECT_EQ(paced.drain(), Paced::gone);
}

}  // namespace
