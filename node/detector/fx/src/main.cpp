// sensorNode_fx: the fluorescence detector node program. It takes no options:
// its address and batch come from the detector section of
// ~/.kel/kel_settings.yaml. It starts the node process and waits for it;
// SIGTERM and SIGINT are passed on to the node process, which stops its
// readers, waits for their end and ends with status 0 after the bounded exit
// flush. Status 1 when the node cannot be made (no integer
// detector.scan.count), else the node process's status (0 for one a passed
// signal ended).
#include <signal.h>

#include "kel/fabric/node_program.hpp"
#include "kel/fx/sensor_node.hpp"

namespace {

int run(const std::vector<std::string>&) {
    kel::fx::SensorNode node;
    // Blocked before the fork, so none is lost; the node process unblocks
    // the stop signals for itself.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    node.start();
    int passed_on = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGCHLD) {
            if (!node.is_alive()) break;
        } else {
            passed_on = sig;
            node.kill(sig);
        }
    }
    const int status = node.exitcode().value_or(1);
    return passed_on != 0 && status == 128 + passed_on ? 0 : status;
}

}  // namespace

int main(int argc, char** argv) { return kel::node_main("sensorNode_fx", argc, argv, run); }
