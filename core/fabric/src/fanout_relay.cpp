#include "kel/fabric/fanout_relay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "kel/codec.hpp"
#include "kel/fabric/entries.hpp"
#include "kel/fabric/host.hpp"
#include "kel/fabric/merger_settings.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/port.hpp"
#include "kel/fabric/process_exit.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/logging.hpp"
#include "kel/proctitle.hpp"
#include "exit_drain.hpp"
#include "relay_output.hpp"

namespace kel {

namespace {

using detail::RelayOutput;
using Outputs = std::vector<std::unique_ptr<RelayOutput>>;

constexpr const char* kRelayName = "kel_1pm";
// Messages read from the source in one pass, below the byte budget.
constexpr int kReadBatch = 64;

std::size_t held_bytes(const Outputs& outputs) {
    std::size_t bytes = 0;
    for (const auto& out : outputs) bytes += out->held_bytes();
    return bytes;
}

// Flushes every destination; the earliest time one of them must be looked at again.
std::optional<RelayOutput::Clock::time_point> flush_all(Outputs& outputs, bool& clear) {
    std::optional<RelayOutput::Clock::time_point> earliest;
    clear = true;
    for (auto& out : outputs) {
        clear = out->flush() && clear;
        if (auto d = out->deadline(); d && (!earliest || *d < *earliest)) earliest = d;
    }
    return earliest;
}

// Waits for `items` at most `slice`, and no later than `deadline`; a signal ends the wait.
void wait_for(std::vector<zmq::pollitem_t>& items, std::chrono::milliseconds slice,
              std::optional<RelayOutput::Clock::time_point> deadline) {
    if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - RelayOutput::Clock::now());
        slice = std::clamp(left, std::chrono::milliseconds(0), slice);
    }
    poll_sockets(items, slice);
}

// At the relay's end: what the destinations hold, and what ZeroMQ queues for
// them, gets until the exit's one deadline to leave the process; what is
// left then is given up, named in one ERROR with its count.
void hand_over_held(Outputs& outputs, logging::Logger& log) {
    const bool out = detail::drain_by(
        end_deadline(),
        [&] {
            bool clear = false;
            flush_all(outputs, clear);
            for (auto& o : outputs) clear = clear && o->not_out() == 0;
            return clear;
        },
        [&](std::vector<zmq::pollitem_t>& items) {
            for (auto& o : outputs) o->poll_items(items);
        });
    if (out) return;
    std::vector<detail::LeftAtExit> left;
    for (auto& o : outputs) left.push_back({o->address(), o->left_at_exit()});
    if (const std::string line = detail::left_at_exit_text(kRelayName, left); !line.empty()) log.error(line);
}

// One pass of the relay: flushes the destinations, waits for the source
// (below the byte budget), for room or for a connection, and relays what the
// source has.
void relay_pass(Worker& srcStream, Outputs& dstStream, std::size_t budget, std::vector<zmq::pollitem_t>& items) {
    bool clear = false;
    const auto deadline = flush_all(dstStream, clear);
    // Past the byte budget the source waits (its sender's queue fills,
    // then its sends wait) until a slow destination takes again.
    const bool read = held_bytes(dstStream) < budget;
    items.clear();
    if (read) items.push_back({srcStream.sock.handle(), 0, ZMQ_POLLIN, 0});
    for (auto& out : dstStream) out->poll_items(items);
    wait_for(items, kPacedSlice, deadline);
    if (!read || (items.front().revents & ZMQ_POLLIN) == 0) return;
    for (int n = 0; n < kReadBatch && held_bytes(dstStream) < budget; ++n) {
        std::vector<Bytes> received;
        try {
            received = srcStream.recv_multipart(ZMQ_DONTWAIT);
        } catch (const zmq::error_t& e) {
            if (e.num() == EAGAIN) break;
            throw;
        }
        List frames;
        for (Bytes& frame : received) frames.emplace_back(std::move(frame));
        const Buffer message = encode(Value(std::move(frames))).share();  // encoded once for every destination
        for (auto& out : dstStream) out->relay(message);
    }
}

}  // namespace

void kel_1pm(const std::string& srcIP, const Value& srcPort, const std::vector<std::string>& dst,
             const std::atomic<bool>* stop) {
    Worker srcStream(PULL, srcIP, srcPort);
    if (dst.size() % 2 != 0) {
        std::string why = "kel_1pm: destinations come in ip port pairs; got " + std::to_string(dst.size()) + " values";
        std::cerr << why << std::endl;
        throw ProcessExit(1, why);
    }
    const MergerSettings settings = MergerSettings::from_environment();
    logging::Logger& log = logging::getLogger();
    auto stopped = [stop] { return stop && stop->load(); };
    Outputs dstStream;
    for (std::size_t k = 0; k + 1 < dst.size(); k += 2)
        dstStream.push_back(
            std::make_unique<RelayOutput>(dst[k], dst[k + 1], settings.peer_wait, stopped, kRelayName, log));

    std::vector<zmq::pollitem_t> items;
    while (!stopped()) relay_pass(srcStream, dstStream, settings.queue_bytes, items);
    hand_over_held(dstStream, log);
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
