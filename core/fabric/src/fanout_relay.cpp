#include "kel/fabric/fanout_relay.hpp"

#include <cerrno>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "kel/fabric/entries.hpp"
#include "kel/fabric/host.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/port.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/proctitle.hpp"

namespace kel {

void kel_1pm(const std::string& srcIP, const Value& srcPort, const std::vector<std::string>& dst,
             const std::atomic<bool>* stop) {
    Worker srcStream(PULL, srcIP, srcPort);
    if (dst.size() % 2 != 0) {
        std::string why = "kel_1pm: destinations come in ip port pairs; got " + std::to_string(dst.size()) + " values";
        std::cerr << why << std::endl;
        throw ProcessExit(1, why);
    }
    std::vector<std::unique_ptr<Worker>> dstStream;
    for (std::size_t k = 0; k + 1 < dst.size(); k += 2)
        dstStream.push_back(std::make_unique<Worker>(DEALER, dst[k], Value(dst[k + 1])));
    while (!(stop && *stop)) {
        try {
            if (stop && !srcStream.poll_in(kStopSlice.count())) continue;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR) continue;
            throw;
        }
        List frames;
        for (Bytes& frame : srcStream.recv_multipart()) frames.emplace_back(std::move(frame));
        Value record(std::move(frames));
        for (auto& out : dstStream) out->send_dumps(record);
    }
}

namespace {

// Refuses, before the relay's line, a command line it cannot run: the usage
// and the reason on standard error, ProcessExit(2).
void check_relay_arguments(const std::string& prog, const std::vector<std::string>& args) {
    std::string why;
    if (args.size() < 2) {
        why = "kel_1pm needs the source ip and port";
    } else if (args.size() % 2 != 0) {
        why = "destinations come in ip port pairs; got " + std::to_string(args.size() - 2) + " values";
    } else {
        try {
            for (std::size_t k = 1; k < args.size(); k += 2) {
                const std::string where = k == 1 ? "the source" : "destination " + std::to_string(k / 2);
                checked_host(args[k - 1], where);
                port_of(args[k], where);
            }
        } catch (const std::invalid_argument& e) {
            why = e.what();
        }
    }
    if (why.empty()) return;
    std::cerr << "usage: " << prog << " SRC_IP SRC_PORT [DST_IP DST_PORT ...]\n"
              << prog << ": error: " << why << std::endl;
    throw ProcessExit(2, prog + ": " + why);
}

}  // namespace

void kel_1pm_wrapper(const std::optional<std::vector<std::string>>& argv) {
    const std::vector<std::string>& all = argv ? *argv : process_argv();
    std::vector<std::string> args = all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());
    check_relay_arguments(all.empty() ? std::string("kel_1pm_wrapper") : all.front(), args);
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "kel parameter:  " << list_text(args) << std::endl;
    kel_1pm(args[0], Value(args[1]), std::vector<std::string>(args.begin() + 2, args.end()), &stop);
}

}  // namespace kel
