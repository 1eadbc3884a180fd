// eiger_sim as a program: `eiger_sim --dir FOLDER [--format cbor|legacy]`; prints
// "eiger_sim http=127.0.0.1:PORT stream=PORT" and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstring>
#include <iostream>

#include "kel_test/eiger_sim.hpp"

int main(int argc, char** argv) {
    std::string dir = "eiger_sim_data";
    std::string format = "cbor";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--dir") == 0) dir = argv[++i];
        else if (std::strcmp(argv[i], "--format") == 0) format = argv[++i];
    }
    if (format != "cbor" && format != "legacy") {
        std::cerr << "eiger_sim: --format is cbor or legacy" << std::endl;
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    kel_test::EigerSim sim(dir);
    if (format == "legacy") sim.set_format(kel_test::EigerSim::Format::Legacy);
    std::cout << "eiger_sim http=" << sim.address() << " stream=" << sim.stream_port() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}
