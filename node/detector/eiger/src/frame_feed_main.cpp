// frame_feed: the Eiger stream node.
//
//   frame_feed [-p PORT] [-i IP] [-n NAME] [-b BATCH] [-o OUTPUTS ...] [-c OUTPUTS_IOC ...]
//              [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// Reads the detector's CBOR stream at IP:PORT and sends one scan message per
// detector message to the first output until SIGTERM or SIGINT (status 0).
// Status 2 for a refused command line, 1 when the node cannot start.
#include "kel/eiger/command_line.hpp"
#include "kel/eiger/sensor_node.hpp"

int main(int argc, char** argv) {
    using namespace kel::eiger;
    return run_node_program("frame_feed", "", "eiger sensorNode ", argc, argv, [](const NodeOptions& o) {
        return std::make_unique<SensorNode>(o.ip, o.port, o.name, o.batch, o.outputs, o.outputs_ioc);
    });
}
