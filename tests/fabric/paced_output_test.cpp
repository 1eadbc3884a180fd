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
#include "kel_test/slow_router.hpp"

namespace {

using namespace std::chrono_literals;
using kel::Paced;

constexpr std::size_t kFrameBytes = 32 * 1024;

kel::Buffer frame_numbered(std::uint32_t n) {
    std::vector<std::byte> bytes(kFrameBytes, std::byte{0});
    std::memcpy(bytes.data(), &n, sizeof n);
    return kel::Buffer::copy_of(bytes.data(), bytes.size());
}

// A slow ROUTER (64 KiB kernel buffer) that checks the frames' numbers.
class SlowSink {
public:
    explicit SlowSink(std::chrono::milliseconds pace)
        : router_(
              pace,
              [this](zmq::socket_t&, zmq::message_t&, zmq::message_t& payload) {
                  std::uint32_t n = 0;
                  std::memcpy(&n, payload.data(), sizeof n);
                  if (n != received_) in_order_ = false;
                  ++received_;
              },
              64 * 1024) {}
    int port() const { return router_.port(); }
    void pause() { router_.pause(); }
    std::uint32_t received() const { return received_; }
    bool in_order() const { return in_order_; }

private:
    std::atomic<bool> in_order_{true};
    std::atomic<std::uint32_t> received_{0};
    kel_test::SlowRouter router_;  // last: its thread stops before the counters go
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
