#include "kel_test/consumer_peer.hpp"

#include <signal.h>

#include <sstream>
#include <thread>

#include "kel_test/ports.hpp"

namespace kel_test {

ConsumerPeer::ConsumerPeer(Options options, int port) : port_(port ? port : free_port()) {
    std::vector<std::string> args{std::to_string(port_), std::to_string(options.hwm),
                                  std::to_string(options.pace.count())};
    if (options.pause_after >= 0) {
        args.push_back(std::to_string(options.pause_after));
        args.push_back(std::to_string(options.pause.count()));
    }
    process_.emplace(bin("consumer_peer"), args);
    process_->wait_for_output("ready", std::chrono::seconds(60));
}

ConsumerPeer::~ConsumerPeer() {
    if (paused_) resume();
}

void ConsumerPeer::pause() {
    ::kill(process_->pid(), SIGSTOP);
    paused_ = true;
}

void ConsumerPeer::resume() {
    ::kill(process_->pid(), SIGCONT);
    paused_ = false;
}

void ConsumerPeer::kill() {
    ::kill(process_->pid(), SIGKILL);
    paused_ = false;
    process_->wait(std::chrono::seconds(10));
}

std::vector<ConsumerPeer::Taken> ConsumerPeer::taken() const {
    std::vector<Taken> all;
    std::istringstream lines(process_->out());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        Taken t;
        if (!(fields >> word) || word != "got" || !(fields >> t.scan >> t.n >> t.type)) continue;
        all.push_back(t);
    }
    return all;
}

bool ConsumerPeer::wait_taken(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (taken().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace kel_test
