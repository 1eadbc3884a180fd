#include "kel/fabric/fanout_relay.hpp"

#include <cerrno>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "kel/fabric/entries.hpp"
#include "kel/fabric/node_program.hpp"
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

void kel_1pm_wrapper(const std::optional<std::vector<std::string>>& argv) {
    const std::vector<std::string>& all = argv ? *argv : process_argv();
    std::vector<std::string> args = all.empty() ? all : std::vector<std::string>(all.begin() + 1, all.end());
    const std::atomic<bool>& stop = stop_on_signals();
    std::cout << "kel parameter:  " << list_text(args) << std::endl;
    if (args.size() < 2) throw std::invalid_argument("kel_1pm needs the source ip and port");
    kel_1pm(args[0], Value(args[1]), std::vector<std::string>(args.begin() + 2, args.end()), &stop);
}

}  // namespace kel
