// frame_feed_legacy: the Eiger legacy-stream node.
//
//   frame_feed_legacy [-p PORT] [-i IP] [-n NAME] [-b BATCH] [-o OUTPUTS ...] [-c OUTPUTS_IOC ...]
//                     [--log-level {DEBUG,INFO,WARNING,ERROR,CRITICAL}]
//
// As frame_feed, for a detector whose stream uses the legacy framing.
#include "kel/eiger/command_line.hpp"
#include "kel/eiger_legacy/sensor_node_v1.hpp"

int main(int argc, char** argv) {
    using namespace kel::eiger;
    return run_node_program("frame_feed_legacy", "EIGER detector worker for Legacy Stream V1",
                            "EIGER Legacy V1 sensorNode ", argc, argv, [](const NodeOptions& o) {
                                return std::make_unique<kel::eiger_legacy::SensorNodeV1>(
                                    o.ip, o.port, o.name, o.batch, o.outputs, o.outputs_ioc);
                            });
}
