/*
 * Runs slow_sink as a child process on the given port and waits up to 30 s for its ready line,
 * throwing with the child's error output if that line never comes. A test can stop, resume or kill
 * the child with signals. records parses the child's output lines that begin with "got " as JSON.
 * It keeps the results in records_, and parsed_to_ marks how far the output has been read, so each
 * call parses only lines that have ended since the last call.
 */
#include "kel_test/sink_process.hpp"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "kel/json.hpp"

namespace kel_test {

using namespace std::chrono_literals;

SinkProcess::SinkProcess(int port, std::vector<std::string> options) : port_(port) {
    std::vector<std::string> args{"-p", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    proc_ = std::make_unique<ChildProcess>(bin("slow_sink"), args);
    if (!proc_->wait_for_output("slow_sink ready", 30s)) {
        throw std::runtime_error("slow_sink on port " + std::to_string(port) + " did not start: " + proc_->err());
    }
}

// SIGCONT on destruction means a child left stopped by pause is running again when proc_ is
// destroyed.
SinkProcess::~SinkProcess() { resume(); }

void SinkProcess::pause() { ::kill(proc_->pid(), SIGSTOP); }
void SinkProcess::resume() { ::kill(proc_->pid(), SIGCONT); }

void SinkProcess::kill() {
    ::kill(proc_->pid(), SIGKILL);
    resume();
    (void)proc_->wait(30s);
}

void SinkProcess::settle() { std::this_thread::sleep_for(20ms); }

std::vector<kel::Value> SinkProcess::records() const {
    const std::string out = proc_->out();
    // Whole lines only: the last one may still be being written.
    for (std::size_t end; (end = out.find('\n', parsed_to_)) != std::string::npos; parsed_to_ = end + 1) {
        const std::string_view line(out.data() + parsed_to_, end - parsed_to_);
        // Output lines without the "got " prefix are skipped. For the line "got {\"a\":1}", the
        // JSON is taken from index 4 onward.
        if (line.rfind("got ", 0) != 0) continue;
        records_.push_back(kel::loads_json(line.substr(4)));
    }
    return records_;
}

}  // namespace kel_test
