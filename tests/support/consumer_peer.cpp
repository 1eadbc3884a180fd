// consumer_peer: the consumer behind a sender under test, as a process of its
// own, so that a test can pause it, resume it, kill it and start another on
// the same address.
//
//   consumer_peer -p PORT [--rcvhwm N] [--rcvbuf BYTES] [--pace-ms MS]
//                 [--stall-after N --stall-ms MS] [--stop-after N] [--ack]
//
// Binds a ROUTER at tcp://127.0.0.1:PORT, with ZeroMQ's default receive
// queue unless --rcvhwm is given (and the system's kernel receive buffer
// unless --rcvbuf is), prints "consumer_peer ready", then takes one message
// (identity and payload) at a time and prints one line "got <record as JSON>"
// per record, its arrays and byte strings replaced by the text "<bytes N>" (a
// payload that does not decode: "undecodable: <why>"). After each record it
// sleeps MS milliseconds (--pace-ms); after its N-th record it stalls once in
// its own code for --stall-ms (--stall-after), or stops itself with SIGSTOP
// (--stop-after) until it gets SIGCONT. With --ack it answers every
// detector_scan_stop with the encoded text "stream end ack", as an
// acknowledging merger does.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include <zmq.hpp>

#include "kel/codec.hpp"
#include "kel/fabric/argparse.hpp"
#include "kel/fabric/node_program.hpp"
#include "kel/fabric/worker.hpp"
#include "kel/json.hpp"
#include "kel_test/printable.hpp"

namespace {

int run(const std::vector<std::string>& argv) {
    kel::ArgumentParser parser("consumer_peer");
    parser.add_argument({"-p", "--port"}).integer().required();
    parser.add_argument({"--rcvhwm"}).integer().default_value(-1);
    parser.add_argument({"--rcvbuf"}).integer().default_value(0);
    parser.add_argument({"--pace-ms"}).integer().default_value(0);
    parser.add_argument({"--stall-after"}).integer().default_value(-1);
    parser.add_argument({"--stall-ms"}).integer().default_value(0);
    parser.add_argument({"--stop-after"}).integer().default_value(-1);
    parser.add_argument({"--ack"}).flag();
    const kel::Arguments args = parser.parse_args(argv);
    const auto pace = std::chrono::milliseconds(args.integer("pace_ms"));
    const std::int64_t stall_after = args.integer("stall_after");
    const auto stall = std::chrono::milliseconds(args.integer("stall_ms"));
    const std::int64_t stop_after = args.integer("stop_after");
    const bool ack = args.flag("ack");

    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::router);
    kel::set_option(socket, zmq::sockopt::linger, 0);
    if (args.integer("rcvhwm") >= 0) kel::set_option(socket, zmq::sockopt::rcvhwm, static_cast<int>(args.integer("rcvhwm")));
    if (args.integer("rcvbuf") > 0) kel::set_option(socket, zmq::sockopt::rcvbuf, static_cast<int>(args.integer("rcvbuf")));
    kel::bind_at(socket, "tcp://127.0.0.1:" + std::to_string(args.integer("port")));
    std::cout << "consumer_peer ready" << std::endl;
    const std::string ack_bytes = kel::encode_string(kel::Value("stream end ack"));
    for (std::int64_t taken = 0;;) {
        zmq::message_t identity, payload;
        if (!kel::recv_part(socket, identity) || !kel::recv_part(socket, payload)) continue;
        ++taken;
        kel::Value record;
        try {
            record = kel::decode(kel::adopt_message(std::move(payload)));
            std::cout << "got " << kel::dumps_json(kel_test::printable(record)) << std::endl;
        } catch (const std::exception& e) {
            std::cout << "undecodable: " << e.what() << std::endl;
        }
        if (ack && record.is_map() && record.get("type") == kel::Value("detector_scan_stop")) {
            kel::send_part(socket, identity, zmq::send_flags::sndmore);
            kel::send_part(socket, zmq::buffer(ack_bytes), zmq::send_flags::none);
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
        if (taken == stall_after) std::this_thread::sleep_for(stall);
        if (taken == stop_after) ::raise(SIGSTOP);
    }
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("consumer_peer", argc, argv, run); }
