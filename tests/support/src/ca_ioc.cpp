/*
 * Runs the ca_ioc_sim support program as a Channel Access server for tests and gives clients the
 * environment they need to find it. start() passes the PV lists and the options, waits for "ready
 * udp=" on standard output, and reads the UDP port from it. The constructor then points the
 * address list at that port, turns the automatic list off and picks a free repeater port;
 * export_env() puts these into this process. post() writes one line to the child's standard input
 * and waits for one more "posted " line. restart() reuses the UDP port, so an environment already
 * exported stays valid.
 */
#include "kel_test/ca_ioc.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "kel_test/ports.hpp"

namespace kel_test {

// Matches may overlap, because the search resumes one character after each hit: "aa" occurs twice
// in "aaa".
int occurrences(const std::string& in, const std::string& text) {
    int n = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
}

CaIoc::CaIoc(const std::vector<std::vector<std::string>>& pvs, bool flow_control) : flow_control_(flow_control) {
    // With no port given, no --udp-port is passed; the port in use is read back from the ready
    // line.
    start(pvs, "");
    env_ = {{"EPICS_CA_AUTO_ADDR_LIST", "NO"},
            {"EPICS_CA_ADDR_LIST", "127.0.0.1:" + udp_},
            {"EPICS_CA_REPEATER_PORT", std::to_string(free_port())}};
}

void CaIoc::start(const std::vector<std::vector<std::string>>& pvs, const std::string& udp_port) {
    std::vector<std::string> args;
    if (!udp_port.empty()) args = {"--udp-port", udp_port};
    if (flow_control_) args.push_back("--flow-control");
    for (const auto& pv : pvs) {
        args.push_back("--pv");
        args.insert(args.end(), pv.begin(), pv.end());
    }
    // The last argument pipes the child's standard input, which post() writes to.
    process_ = std::make_unique<ChildProcess>(bin("ca_ioc_sim"), args, std::map<std::string, std::string>{}, true);
    // The count starts again because a new process's output has no "posted " lines yet.
    posted_ = 0;
    if (!process_->wait_for_output("ready udp=", std::chrono::seconds(20)))
        throw std::runtime_error("ca_ioc_sim did not start: " + process_->err());
    std::string out = process_->out();
    // The 10 skips "ready udp="; the port runs up to the next space.
    std::size_t at = out.find("ready udp=") + 10;
    udp_ = out.substr(at, out.find(' ', at) - at);
}

long CaIoc::sent() const {
    const std::string out = log();
    const std::size_t at = out.rfind("\nsent ");
    // Reads the number after the last line that starts with "sent "; 0 when there is none.
    return at == std::string::npos ? 0 : std::stol(out.substr(at + 6));
}

void CaIoc::stop() {
    process_->stop();
}

void CaIoc::restart(const std::vector<std::vector<std::string>>& pvs) {
    stop();
    start(pvs, udp_);
}

void CaIoc::export_env() const {
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
}

void CaIoc::post(const std::string& name, const std::string& value) {
    process_->write_stdin(name + " " + value + "\n");
    ++posted_;
    // Waiting for the posted_-th "posted " line ties the confirmation to this very post.
    if (!wait_for("posted ", posted_)) throw std::runtime_error("ca_ioc_sim did not post " + name);
}

bool CaIoc::wait_for(const std::string& text, int times, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (occurrences(process_->out(), text) < times) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kel_test
