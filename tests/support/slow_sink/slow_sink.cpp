// slow_sink: the consumer behind a node under test, as a process of its own
// so that a test can pause (SIGSTOP), resume, kill and restart it.
//
//   slow_sink -p PORT [--pace-ms MS] [--rcvhwm N] [--rcvbuf BYTES] [--ack]
//
// Binds a ROUTER at tcp://127.0.0.1:PORT, with ZeroMQ's default receive
// queue unless --rcvhwm is given (and the system's kernel receive buffer
// unless --rcvbuf is), prints "slow_sink ready", then reads one
// message (identity and payload) per MS milliseconds and prints one line
// "got <record as JSON>" per record, its arrays and byte strings replaced
// by the text "<bytes N>" (a payload that does not decode:
// "undecodable: <why>"). With --ack it answers every detector_scan_stop with
// the encoded text "stream end ack", as an acknowledging merger does.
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
    kel::ArgumentParser parser("slow_sink");
    parser.add_argument({"-p", "--port"}).integer().required();
    parser.add_argument({"--pace-ms"}).integer().default_value(0);
    parser.add_argument({"--rcvhwm"}).integer().default_value(-1);
    parser.add_argument({"--rcvbuf"}).integer().default_value(0);
    parser.add_argument({"--ack"}).flag();
    const kel::Arguments args = parser.parse_args(argv);
    const auto pace = std::chrono::milliseconds(args.integer("pace_ms"));
    const bool ack = args.flag("ack");

    zmq::context_t context(1);
    zmq::socket_t socket(context, zmq::socket_type::router);
    socket.set(zmq::sockopt::linger, 0);
    if (args.integer("rcvhwm") >= 0) socket.set(zmq::sockopt::rcvhwm, static_cast<int>(args.integer("rcvhwm")));
    if (args.integer("rcvbuf") > 0) socket.set(zmq::sockopt::rcvbuf, static_cast<int>(args.integer("rcvbuf")));
    socket.bind("tcp://127.0.0.1:" + std::to_string(args.integer("port")));
    std::cout << "slow_sink ready" << std::endl;
    const std::string ack_bytes = kel::encode_string(kel::Value("stream end ack"));
    while (true) {
        zmq::message_t identity, payload;
        if (!socket.recv(identity) || !socket.recv(payload)) continue;
        kel::Value record;
        try {
            record = kel::decode(kel::adopt_message(std::move(payload)));
        } catch (const std::exception& e) {
            std::cout << "undecodable: " << e.what() << std::endl;
            continue;
        }
        std::cout << "got " << kel::dumps_json(kel_test::printable(record)) << std::endl;
        if (ack && record.is_map() && record.get("type") == kel::Value("detector_scan_stop")) {
            socket.send(identity, zmq::send_flags::sndmore);
            socket.send(zmq::buffer(ack_bytes), zmq::send_flags::none);
        }
        if (pace.count() > 0) std::this_thread::sleep_for(pace);
    }
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("slow_sink", argc, argv, run); }
