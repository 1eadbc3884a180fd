/*
 * Starts kel_fabric as a child process on a free control port, with its own temporary HOME, and
 * waits for its start-up line and listening port. Alongside it are helpers for loopback addresses,
 * for reading one record from a sink and for building scan messages.
 */
#include "running_merger.hpp"

#include <gtest/gtest.h>

#include "kel_test/ports.hpp"

namespace remote_test {

using namespace std::chrono_literals;

RunningMerger::RunningMerger(const std::vector<std::string>& extra)
    : control_port_(kel_test::free_port()), remote_("127.0.0.1", control_port_) {
    std::vector<std::string> args{"-c", addr(control_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<kel_test::ChildProcess>(kel_test::bin("kel_fabric"), args,
                                                        std::map<std::string, std::string>{{"HOME", home_.str()}});
    // EXPECT rather than ASSERT, since a constructor cannot return on an ASSERT; a failure is
    // recorded and the test carries on.
    EXPECT_TRUE(process_->wait_for_output("AlignWorkerStopDynamicRun name:", 10s)) << process_->err();
    EXPECT_TRUE(kel_test::wait_listening(control_port_, 10s)) << process_->err();
}

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

std::optional<Value> receive(kel::Worker& sink, std::chrono::milliseconds timeout) {
    if (!sink.poll_in(timeout.count())) return std::nullopt;
    auto frames = sink.recv_multipart();
    // Two frames are expected; the record is decoded from the last one.
    EXPECT_EQ(frames.size(), 2u);
    return kel::decode(frames.back().buf);
}

// The record carries its input twice, as src and under a key built from it: input 2 gives the key
// "in2" with value 2.
Value scan_message(const char* type, const Value& scan, int input, const char* scan_type) {
    return kel::Map{{"type", type}, {"scan_id", scan}, {"scan_type", scan_type}, {"src", input},
                    {"in" + std::to_string(input), input}};
}

}  // namespace remote_test
