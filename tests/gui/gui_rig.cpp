/*
 * Builds the rig the GUI tests share. Home picks two free ports and a temporary HOME with .kel and
 * data folders, and write puts kel_settings.yaml there for panel_host to find through HOME. Host
 * runs panel_host with the library path as its first argument, reads results back by filtering its
 * stdout, and polls in wait_results until enough have appeared. Peer is a DEALER on a ZeroMQ
 * context of its own. send_from_two_peers and send_from_other_peers send one message at a time and
 * wait for the host's result before the next, so the test fixes the order across connections.
 */
#include "gui_rig.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "kel/codec.hpp"
#include "kel/json.hpp"
#include "kel_test/lines.hpp"
#include "kel_test/ports.hpp"

namespace gui_test {

// For example, library("ladder") is KEL_LIB_DIR followed by "/libladder.so".
std::string library(const std::string& name) { return std::string(KEL_LIB_DIR) + "/lib" + name + ".so"; }

// The data folder is made here, so a settings file can point storage at home.path("data") without
// creating it.
Home::Home() : gui_port(kel_test::free_port()), detector_port(kel_test::free_port()) {
    std::filesystem::create_directories(dir_ / ".kel");
    std::filesystem::create_directories(dir_ / "data");
}

// `extra` is appended as it is, so its indentation decides where it lands: lines beginning "
// batch:" continue detector.scan, while "storage:" opens a section of its own.
void Home::write(const std::string& extra, int count) const {
    std::string yaml = "gui:\n  ip: 127.0.0.1\n  port: " + std::to_string(gui_port) + "\n";
    yaml += "detector:\n  ip: 127.0.0.1\n  port: " + std::to_string(detector_port) + "\n";
    yaml += "  scan:\n    count: " + std::to_string(count) + "\n";
    kel_test::write_file(dir_ / ".kel" / "kel_settings.yaml", yaml + extra);
}

// `args` is taken by value so the library path can be put first, e.g. {lib, "--handler",
// "ladder"}; keys of `env` override the home's, HOME included.
Host::Host(const Home& home, const std::string& lib, std::vector<std::string> args,
           const std::map<std::string, std::string>& env)
    : proc(kel_test::bin("panel_host"), [&] {
          args.insert(args.begin(), lib);
          return args;
      }(), [&] {
          std::map<std::string, std::string> all = home.env();
          for (const auto& [key, value] : env) all[key] = value;
          return all;
      }()) {
    // A host that prints no ready line within 30 s only records a failure, so the test's later
    // waits fail as well.
    EXPECT_TRUE(proc.wait_for_output("panel_host ready\n", 30s)) << proc.out() << proc.err();
}

// The whole output is scanned on each call, so result i is always the i-th result the process
// printed; log lines such as "vup: ..." are left out.
std::vector<std::string> Host::results() const {
    std::vector<std::string> out;
    for (const std::string& line : kel_test::lines_of(proc.out()))
        if (line.starts_with("{") || line.starts_with("[") || line == "null" || line.starts_with("error: "))
            out.push_back(line);
    return out;
}

// Polls every 5 ms. The vector returned may hold more than `n` results, or fewer once the deadline
// passed and the failure was recorded, so callers compare sizes themselves.
std::vector<std::string> Host::wait_results(std::size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> got = results();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        got = results();
    }
    EXPECT_GE(got.size(), n) << "host output:\n" << proc.out() << proc.err();
    return got;
}

std::vector<std::string> Host::lines_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : kel_test::lines_of(proc.out()))
        if (line.starts_with(prefix)) out.push_back(line);
    return out;
}

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Error lines are returned as text, so they never reach the JSON parser.
Value parsed(const std::string& line) {
    if (line.starts_with("error: ")) return line;
    return kel::loads_json(line);
}

Peer::Peer(int port) : socket_(context_, zmq::socket_type::dealer) {
    // With linger at 2000 ms, closing the socket gives unsent messages up to two seconds.
    socket_.set(zmq::sockopt::linger, 2000);
    socket_.connect("tcp://127.0.0.1:" + std::to_string(port));
}

void Peer::send(const Value& record) {
    socket_.send(zmq::buffer(kel::encode_string(record)), zmq::send_flags::none);
}

void Peer::send_frames(const std::vector<std::string>& frames) {
    // All frames but the last carry sndmore, so the host receives them as one multipart message.
    for (std::size_t i = 0; i < frames.size(); ++i)
        socket_.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

std::optional<std::string> Peer::reply(std::chrono::milliseconds timeout) {
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    // A poll that times out gives nothing instead of blocking in recv.
    if (zmq::poll(&item, 1, timeout) <= 0) return std::nullopt;
    zmq::message_t msg;
    if (!socket_.recv(msg)) return std::nullopt;
    return msg.to_string();
}

Value of_scan(Value message, int scan) {
    message["scan_id"] = scan;
    return message;
}

std::vector<std::vector<std::string>> send_from_two_peers(const Host& host, int port,
                                                          const std::vector<PeerStep>& steps,
                                                          const std::vector<std::size_t>& counts) {
    // Each Peer has its own context and socket, so the two reach the host over two connections.
    Peer peers[2] = {Peer(port), Peer(port)};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        peers[steps[i].peer].send(steps[i].message);
        // Step i waits for i + 1 results counted from the host's first output, so the host must
        // have printed no result before the first step.
        const auto results = host.wait_results(i + 1);
        if (results.size() != i + 1) {
            ADD_FAILURE() << "no result for message " << i << "; " << host.proc.out();
            break;
        }
        // A kept step's result is a JSON object; a dropped one is the line "null".
        if (steps[i].kept) EXPECT_TRUE(parsed(results[i]).is_map()) << i << ": " << results[i];
        else EXPECT_EQ(results[i], "null") << i;
    }
    std::vector<std::vector<std::string>> replies(2);
    // Replies are read only after every step, peer 0 first, and each read can wait up to 60 s.
    for (std::size_t p = 0; p < 2 && p < counts.size(); ++p)
        for (std::size_t i = 0; i < counts[p]; ++i) replies[p].push_back(peers[p].reply().value_or("(none)"));
    return replies;
}

// For example, with results 2 and peers 20 the waits are for 3, 4, ... up to 22 results; each Peer
// is destroyed at the end of its turn, so the next one comes over a new connection.
bool send_from_other_peers(const Host& host, int port, int peers, std::size_t results) {
    for (int k = 0; k < peers; ++k) {
        Peer other(port);
        other.send(kel::loads_json(R"({"no_type": 1})"));
        if (host.wait_results(++results).size() != results) return false;
    }
    return true;
}

}  // namespace gui_test
